// The Node side: GET /rsc/render/Table<rows> answers the same table as the
// Kelp side, rendered by React's own server renderer. Run with
// `node --conditions react-server server.mjs PORT`.
import http from "node:http";
import { createElement as h } from "react";
import { renderToPipeableStream, registerClientReference } from "react-server-dom-webpack/server";

const Counter = registerClientReference(
  () => {
    throw new Error("client only");
  },
  "Counter",
  "default",
);
const manifest = { "Counter#default": { id: "Counter", chunks: [], name: "default" } };

function table(count) {
  const rows = [];
  for (let n = 0; n < count; n++) {
    rows.push(
      h("tr", { key: "r" + n },
        h("td", null, "item-" + n),
        h("td", null, "Name " + n),
        h("td", null, n * 137.5),
        h("td", null, n % 3 ? "active" : "archived")),
    );
  }
  return h("table", { className: "data" }, h("caption", null, h(Counter, { start: count })), h("tbody", null, rows));
}

const route = /^\/rsc\/render\/Table(\d+)$/;
const server = http.createServer((req, res) => {
  const m = route.exec(req.url);
  if (req.method !== "GET" || !m) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "Content-Type": "text/x-component" });
  renderToPipeableStream(table(Number(m[1])), manifest, {
    onError(e) {
      console.error(e);
    },
  }).pipe(res);
});
server.keepAliveTimeout = 60_000;
server.listen(Number(process.argv[2] || 3100), "127.0.0.1");
