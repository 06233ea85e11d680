// A component whose Suspense child answers after `ms` milliseconds: the
// stream that the liveness test and its benchmark keep open.
#pragma once

namespace kelp::testing_http {

inline constexpr const char* kWaits = R"TSX(import { Suspense } from "react";
async function Child({ ms }: { ms: number }) {
  await new Promise((resolve) => setTimeout(resolve, ms));
  return <b>after {ms}</b>;
}
export default function Waits({ ms }: { ms: number }) {
  return <main><Suspense fallback={<i>wait</i>}><Child ms={ms} /></Suspense></main>;
}
)TSX";

}  // namespace kelp::testing_http
