// Sockets are not available yet; every entry point throws NotSupported.
import { notSupported, unsupportedClass, unsupportedFunction } from "ext:kelp_web/not_supported.js";

export const connect = unsupportedFunction("Kelp.connect");
export const listen = unsupportedFunction("Kelp.listen");
export const resolveDns = unsupportedFunction("Kelp.resolveDns");

// The datagram listener over the two listen ops (UDP, Unix packet).
export function createListenDatagram(udpOp, unixOp) {
  return function listenDatagram(options) {
    const transport = options?.transport;
    if (transport === "udp") udpOp(options);
    else if (transport === "unixpacket") unixOp(options);
    return notSupported("Kelp.listenDatagram");
  };
}
