// The large result the benchmarks cross: 1000 rows of mixed fields, built
// fresh by every run.
#pragma once

namespace kelp::bench {

inline constexpr const char* kRowsScript = R"JS((() => {
  const rows = [];
  for (let i = 0; i < 1000; i++) {
    rows.push({ id: i, name: "row " + i, email: "user" + i + "@example.com", active: i % 2 === 0,
                score: i * 1.5, tags: ["a", "b"], address: { city: "City " + (i % 50), zip: 10000 + i } });
  }
  return rows;
})())JS";

}  // namespace kelp::bench
