// Helpers of the global scopes.

// The first call runs `fn` and keeps its result; later calls return it.
export function memoizeLazy(fn) {
  let done = false;
  let result;
  return () => {
    if (!done) {
      result = fn();
      done = true;
    }
    return result;
  };
}
