// Kelp against Node in one run: each row count and connection count loads
// Kelp and then Node (the order alternating between rounds) with the same
// load generator, and reads each server's CPU time from /proc around the
// load. Figures from one run are comparable; the machine's speed drifts.
//
//   node side_by_side.mjs KELP_BINARY [--seconds N] [--rounds N] [--rows 10,100]
//                                      [--connections 1,20] [--cold-starts N]
//                                      [--against OTHER_KELP_BINARY]
// With --against, a second Kelp build takes Node's place (an A/B of two
// builds, ratios first/second).
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import os from "node:os";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import autocannon from "autocannon";
import { ROW_COUNTS, tableSource } from "./table.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// Kelp's working folder: what it keeps on disk stays out of the tree.
const workDir = mkdtempSync(path.join(os.tmpdir(), "kelp-side-by-side-"));

function options(argv) {
  const o = { seconds: 5, rounds: 1, rows: ROW_COUNTS, connections: [1, 20], coldStarts: 5, kelp: null, against: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    const list = () => next().split(",").map(Number);
    if (a === "--seconds") o.seconds = Number(next());
    else if (a === "--rounds") o.rounds = Number(next());
    else if (a === "--rows") o.rows = list();
    else if (a === "--connections") o.connections = list();
    else if (a === "--cold-starts") o.coldStarts = Number(next());
    else if (a === "--against") o.against = next();
    else o.kelp = a;
  }
  if (!o.kelp) throw new Error("usage: side_by_side.mjs KELP_BINARY [options]");
  return o;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function request(port, method, target, body) {
  return new Promise((resolve) => {
    const req = http.request(
      { host: "127.0.0.1", port, method, path: target, agent: false,
        headers: body ? { "Content-Type": "application/json" } : {} },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ status: res.statusCode, body: text }));
      },
    );
    req.on("error", () => resolve({ status: 0, body: "" }));
    req.end(body);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whole seconds of user plus system time of `pid` and its threads.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100; // USER_HZ
}

function startKelp(binary, port) {
  return spawn(binary, ["--mode", "production", "--port", String(port), "--quiet"], {
    stdio: ["ignore", "ignore", "inherit"],
    cwd: workDir,
  });
}

function startNode(port) {
  return spawn(process.execPath, ["--conditions", "react-server", path.join(here, "server.mjs"), String(port)], {
    stdio: ["ignore", "ignore", "inherit"],
    env: { ...process.env, NODE_ENV: "production" },
  });
}

// The client component first, so the table's caption refers to it.
async function registerTable(port, rows) {
  const client = JSON.stringify({ component_id: "Counter", file_path: "src/components/Counter.tsx", export_name: "default" });
  const c = await request(port, "POST", "/api/rsc/register-client", client);
  if (c.status !== 200) throw new Error(`registering Counter failed: ${c.status} ${c.body}`);
  const body = JSON.stringify({ component_id: `Table${rows}`, component_code: tableSource(rows) });
  const r = await request(port, "POST", "/api/rsc/register", body);
  if (r.status !== 200) throw new Error(`registering Table${rows} failed: ${r.status} ${r.body}`);
}

// Polls until `target` answers 200; the milliseconds from `since`.
async function firstSuccess(port, target, since, setup) {
  for (;;) {
    const r = await request(port, "GET", target);
    if (r.status === 200) return performance.now() - since;
    if (r.status === 0) {
      await sleep(1);
      continue;
    }
    if (setup) {
      await setup();
      setup = null;
      continue;
    }
    throw new Error(`GET ${target}: ${r.status}`);
  }
}

const exited = (child) => child.exitCode !== null || child.signalCode !== null;

async function stop(child) {
  if (exited(child)) return;
  const gone = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await gone;
}

// Latencies are taken from each response (autocannon's own summary counts
// whole milliseconds).
function load(port, target, connections, seconds) {
  return new Promise((resolve, reject) => {
    const latencies = [];
    const instance = autocannon(
      { url: `http://127.0.0.1:${port}${target}`, connections, duration: seconds },
      (err, result) => (err ? reject(err) : resolve({ result, latencies: latencies.sort((a, b) => a - b) })),
    );
    instance.on("response", (_client, _status, _bytes, ms) => latencies.push(ms));
  });
}

const percentile = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN);

async function measure(server, target, connections, seconds) {
  await load(server.port, target, connections, 1); // warm up
  if (exited(server.child)) throw new Error(`${server.name} server ended (${server.child.signalCode ?? server.child.exitCode})`);
  const before = cpuSeconds(server.child.pid);
  const { result: r, latencies } = await load(server.port, target, connections, seconds);
  if (exited(server.child)) throw new Error(`${server.name} server ended (${server.child.signalCode ?? server.child.exitCode})`);
  const cpu = cpuSeconds(server.child.pid) - before;
  const done = r.requests.total;
  return {
    rps: done / r.duration,
    p50: percentile(latencies, 0.5),
    p99: percentile(latencies, 0.99),
    perCpu: cpu > 0 ? done / cpu : NaN,
    bad: r.non2xx + r.errors + r.timeouts,
  };
}

const fmt = (v, d = 0) => (Number.isFinite(v) ? v.toFixed(d) : "-");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function throughput(o) {
  const kelpPort = await freePort();
  const nodePort = await freePort();
  const kelp = { name: "Kelp", port: kelpPort, start: () => startKelp(o.kelp, kelpPort), registers: true };
  const node = o.against
    ? { name: "B", port: nodePort, start: () => startKelp(o.against, nodePort), registers: true }
    : { name: "Node", port: nodePort, start: () => startNode(nodePort), registers: false };
  // A server that ended under load is started again, once per figure, and
  // the figure taken again.
  const ready = async (s) => {
    s.child = s.start();
    for (const rows of o.rows)
      await firstSuccess(s.port, `/rsc/render/Table${rows}`, 0, s.registers && (() => registerTable(s.port, rows)));
  };
  const figure = async (s, target, connections) => {
    try {
      return await measure(s, target, connections, o.seconds);
    } catch (e) {
      if (!exited(s.child)) throw e;
      console.log(`(${e.message}; started again)`);
      await ready(s);
      return await measure(s, target, connections, o.seconds);
    }
  };
  try {
    await ready(kelp);
    await ready(node);
    const a = await request(kelp.port, "GET", `/rsc/render/Table${o.rows[0]}`);
    const b = await request(node.port, "GET", `/rsc/render/Table${o.rows[0]}`);
    console.log(`payload bytes for ${o.rows[0]} rows: Kelp ${Buffer.byteLength(a.body)}, ${node.name} ${Buffer.byteLength(b.body)}`);
    console.log(`GET /rsc/render/Table<rows>, ${o.seconds} s per figure after 1 s of warm-up, autocannon`);
    console.log(`rows   conn  server   req/s    p50 ms  p99 ms  req/CPU-s | Kelp/${node.name} req/s  req/CPU-s  Kelp p99 / ${node.name} p50`);
    for (let round = 0; round < o.rounds; round++) {
      for (const rows of o.rows) {
        for (const connections of o.connections) {
          const order = round % 2 ? [node, kelp] : [kelp, node];
          const got = {};
          for (const s of order) got[s.name] = await figure(s, `/rsc/render/Table${rows}`, connections);
          for (const s of [kelp, node]) {
            const g = got[s.name];
            let line = `${String(rows).padEnd(6)} ${String(connections).padEnd(5)} ${s.name.padEnd(6)} ${fmt(g.rps).padStart(7)} ${fmt(g.p50, 2).padStart(8)} ${fmt(g.p99, 2).padStart(7)} ${fmt(g.perCpu).padStart(10)}`;
            if (g.bad) line += ` (${g.bad} failed)`;
            if (s === node) {
              const k = got.Kelp;
              line += ` | ${fmt(k.rps / g.rps, 2).padStart(15)} ${fmt(k.perCpu / g.perCpu, 2).padStart(10)} ${fmt(k.p99 / g.p50, 2).padStart(10)}`;
            }
            console.log(line);
          }
        }
      }
    }
  } finally {
    await stop(kelp.child);
    await stop(node.child);
  }
}

// Process start to the first 200 of a render: Kelp registers the table
// as soon as it listens; Node has it built in.
async function coldStart(o) {
  const rows = 100;
  const target = `/rsc/render/Table${rows}`;
  const other = o.against ? "B" : "Node";
  const times = { Kelp: [], [other]: [], "Kelp listening": [] };
  for (let i = 0; i < o.coldStarts; i++) {
    for (const name of ["Kelp", other]) {
      const port = await freePort();
      const since = performance.now();
      const child =
        name === "Kelp" ? startKelp(o.kelp, port) : o.against ? startKelp(o.against, port) : startNode(port);
      try {
        let listening = 0;
        const ms = await firstSuccess(port, target, since, async () => {
          listening = performance.now() - since;
          await registerTable(port, rows);
        });
        times[name].push(ms);
        if (name === "Kelp") times["Kelp listening"].push(listening);
      } finally {
        await stop(child);
      }
    }
  }
  console.log(`process start to first successful render of Table${rows} (median of ${o.coldStarts}, min-max):`);
  for (const [name, xs] of Object.entries(times)) {
    if (!xs.length) continue;
    console.log(`  ${name.padEnd(15)} ${fmt(median(xs))} ms (${fmt(Math.min(...xs))}-${fmt(Math.max(...xs))})`);
  }
}

const o = options(process.argv.slice(2));
if (o.coldStarts > 0) await coldStart(o);
if (o.rows.length && o.seconds > 0) await throughput(o);
