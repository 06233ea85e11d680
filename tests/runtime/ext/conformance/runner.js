// Runs the conformance tables inside a runtime instance; answers JSON with
// the passed and total counts of each area and the names that failed.
(async (labels, urls, battery) => {
  const areas = {};
  const record = (area, name, ok) => {
    const a = (areas[area] ??= { passed: 0, total: 0, failed: [] });
    a.total++;
    if (ok) a.passed++;
    else a.failed.push(name);
  };

  // Every label, as written, upper-cased and padded with ASCII whitespace.
  for (const [name, list] of Object.entries(labels)) {
    for (const label of list) {
      for (const form of [label, label.toUpperCase(), ` \t${label}\n\f\r`]) {
        let got;
        try {
          got = new TextDecoder(form).encoding;
        } catch (e) {
          got = e instanceof RangeError ? "replacement" : `threw ${e}`;
        }
        record("encoding labels", JSON.stringify(form), got === name);
      }
    }
  }

  const parts = ["href", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash"];
  for (const t of urls) {
    if (typeof t === "string") continue;
    let url = null;
    try {
      url = t.base === null ? new URL(t.input) : new URL(t.input, t.base);
    } catch {}
    const ok = t.failure ? url === null : url !== null && parts.every((k) => url[k] === t[k]);
    record("url", JSON.stringify(t.input), ok);
  }

  for (const c of battery) {
    let ok = false;
    try {
      const clone = structuredClone(c.value());
      ok = c.throws === undefined && c.check(clone);
    } catch (e) {
      ok = c.throws !== undefined && e instanceof DOMException && e.name === c.throws;
    }
    record("structured clone", c.name, ok);
  }
  return JSON.stringify(areas);
})
