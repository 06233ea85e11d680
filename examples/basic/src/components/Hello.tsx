// A minimal server component: rendered on the server, sent as an RSC payload.
interface HelloProps {
  name?: string;
}

export default async function Hello({ name = "world" }: HelloProps) {
  const renderedAt = new Date().toISOString();
  return (
    <section>
      <h2>Hello, {name}!</h2>
      <p>Rendered on the server at {renderedAt}.</p>
    </section>
  );
}
