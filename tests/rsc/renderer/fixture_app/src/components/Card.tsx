import { formatTitle } from "../lib/format";

export default function Card({ title, children }: { title: string; children?: unknown }) {
  return (
    <section className="card">
      <h2>{formatTitle(title)}</h2>
      {children}
    </section>
  );
}
