// Node's Buffer, from the bundled npm package.
export { Buffer, INSPECT_MAX_BYTES, kMaxLength, SlowBuffer } from "ext:kelp_node/vendor_buffer.js";
