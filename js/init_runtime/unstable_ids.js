// Numeric ids of the unstable features, by name. Ids of features that were
// removed are not reused, hence the gaps.
export const unstableIds = {
  broadcastChannel: 1,
  cron: 3,
  ffi: 5,
  fs: 6,
  http: 7,
  kv: 8,
  net: 11,
  noLegacyAbort: 12,
  nodeGlobals: 13,
  otel: 15,
  process: 16,
  rawImports: 17,
  temporal: 20,
  unsafeProto: 21,
  vsock: 22,
  webgpu: 23,
  workerOptions: 24,
};
