// Installs fetch and its classes, and Kelp.HttpClient/createHttpClient.
import { Headers } from "ext:kelp_fetch/headers.js";
import { FormData } from "ext:kelp_fetch/formdata.js";
import { createHttpClient, HttpClient } from "ext:kelp_fetch/http_client.js";
import { Request } from "ext:kelp_fetch/request.js";
import { Response } from "ext:kelp_fetch/response.js";
import { fetch, handleWasmStreaming } from "ext:kelp_fetch/fetch.js";
import { EventSource } from "ext:kelp_fetch/eventsource.js";
import { applyToGlobal, nonEnumerable, writeable } from "ext:kelp/kelp.js";

globalThis.Kelp.core.setWasmStreamingCallback(handleWasmStreaming);

applyToGlobal({
  fetch: writeable(fetch),
  Request: nonEnumerable(Request),
  Response: nonEnumerable(Response),
  Headers: nonEnumerable(Headers),
  FormData: nonEnumerable(FormData),
  EventSource: nonEnumerable(EventSource),
});

globalThis.Kelp.HttpClient = HttpClient;
globalThis.Kelp.createHttpClient = createHttpClient;
