// Installs serve, serveHttp and upgradeWebSocket on Kelp.
import { serve } from "ext:kelp_http/serve.js";
import { serveHttp } from "ext:kelp_http/http.js";
import { upgradeWebSocket } from "ext:kelp_http/websocket.js";

const ns = globalThis.Kelp;
ns.serve = serve;
ns.serveHttp = serveHttp;
ns.upgradeWebSocket = upgradeWebSocket;
