// Stand-ins for APIs this runtime does not provide yet: each call throws a
// NotSupported error that names the API.
const ops = () => globalThis.Kelp.core.ops;

export function notSupported(api) {
  ops().op_web_not_supported(api);
  throw new Error(`${api} is not supported`);
}

export function unsupportedFunction(api) {
  const fn = {
    [api.split(".").pop()](..._args) {
      return notSupported(api);
    },
  }[api.split(".").pop()];
  return fn;
}

export function unsupportedClass(api) {
  const name = api.split(".").pop();
  return {
    [name]: class {
      constructor() {
        notSupported(api);
      }
    },
  }[name];
}
