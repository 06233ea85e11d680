// The benchmark's tree, built the same way on both sides: a table of `rows`
// rows of four cells with a client component in its caption.
export function tableSource(rows) {
  return `
const Counter = Object.defineProperties(function Counter() { return null; }, {
  $$typeof: { value: Symbol.for("react.client.reference") },
  $$id: { value: "Counter" },
});

export default function Table${rows}() {
  const rows = [];
  for (let n = 0; n < ${rows}; n++) {
    rows.push(
      <tr key={"r" + n}>
        <td>{"item-" + n}</td>
        <td>{"Name " + n}</td>
        <td>{n * 137.5}</td>
        <td>{n % 3 ? "active" : "archived"}</td>
      </tr>
    );
  }
  return (
    <table className="data">
      <caption><Counter start={${rows}} /></caption>
      <tbody>{rows}</tbody>
    </table>
  );
}
`;
}

export const ROW_COUNTS = [10, 100, 1000, 5000];
