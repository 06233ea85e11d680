// The benchmarks' registered component: a 100-row table of four cells.
#pragma once

namespace kelp::bench {

inline constexpr const char* kTable = R"TSX(
export default function Table({ title }: { title?: string }) {
  const rows = [];
  for (let n = 0; n < 100; n++) {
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
      <caption>{title}</caption>
      <tbody>{rows}</tbody>
    </table>
  );
}
)TSX";

}  // namespace kelp::bench
