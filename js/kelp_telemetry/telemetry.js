// Telemetry export is not built in; the object carries no providers.
export const telemetry = Object.freeze({
  tracerProvider: undefined,
  contextManager: undefined,
  meterProvider: undefined,
});
