// Installs the socket entry points on Kelp.
import { connect, createListenDatagram, listen, resolveDns } from "ext:kelp_net/net.js";
import { connectTls, listenTls, startTls } from "ext:kelp_net/tls.js";

const ns = globalThis.Kelp;
const ops = ns.core.ops;
ns.connect = connect;
ns.listen = listen;
ns.resolveDns = resolveDns;
ns.listenDatagram = createListenDatagram(ops.op_net_listen_udp, ops.op_net_listen_unixpacket);
ns.connectTls = connectTls;
ns.listenTls = listenTls;
ns.startTls = startTls;
