// An async server component behind a Suspense boundary: the fallback is
// streamed first, the list when its data has arrived.
import { Suspense } from "react";
import { SITE_NAME } from "../utils/format";

async function loadItems(): Promise<string[]> {
  await new Promise((resolve) => setTimeout(resolve, 200));
  return ["Kelp", "Sea lettuce", "Dulse"];
}

async function Items() {
  const items = await loadItems();
  return (
    <ul>
      {items.map((item) => (
        <li key={item}>{item}</li>
      ))}
    </ul>
  );
}

export default function SlowList() {
  return (
    <section>
      <h2>{SITE_NAME}: seaweeds</h2>
      <Suspense fallback={<p>Loading…</p>}>
        <Items />
      </Suspense>
    </section>
  );
}
