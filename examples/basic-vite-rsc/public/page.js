// Posts each component to the stream route and shows its rows as they arrive.
// The first post registers the component, so the links below work afterwards.
const props = { Hello: { name: "Kelp" }, SlowList: {} };

async function stream(id) {
  const out = document.getElementById(`rows-${id}`);
  out.textContent = "";
  const started = performance.now();
  const show = (text) => {
    const ms = Math.round(performance.now() - started);
    out.append(Object.assign(document.createElement("span"), { className: "ms", textContent: `+${ms} ms ` }));
    out.append(text + "\n");
  };
  try {
    const answer = await fetch("/api/rsc/stream", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ component_id: id, props: props[id] }),
    });
    if (!answer.ok) {
      show(`HTTP ${answer.status}: the server's log says why`);
      return;
    }
    const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
    let pending = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += value;
      const lines = pending.split("\n");
      pending = lines.pop();
      lines.forEach(show);
    }
    if (pending) show(pending);
  } catch (error) {
    show(`failed: ${error}`);
  }
}

for (const button of document.querySelectorAll("button[data-stream]")) {
  button.addEventListener("click", () => stream(button.dataset.stream));
}

// One after the other: the server renders one stream at a time anyway.
for (const id of Object.keys(props)) await stream(id);
