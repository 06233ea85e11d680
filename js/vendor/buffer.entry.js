// Node's Buffer for the platform's Node layer.
export { Buffer, SlowBuffer, INSPECT_MAX_BYTES, kMaxLength } from "buffer";
