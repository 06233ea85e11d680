// Installs the web platform globals: events, timers, streams, encoding,
// files, messaging, compression, performance.
import "ext:kelp_web/infra.js";
import * as domException from "ext:kelp_web/dom_exception.js";
import "ext:kelp_web/mime.js";
import * as event from "ext:kelp_web/events.js";
import "ext:kelp_web/structured_clone.js";
import * as timers from "ext:kelp_web/timers.js";
import * as abortSignal from "ext:kelp_web/abort_signal.js";
import "ext:kelp_web/global_interfaces.js";
import * as base64 from "ext:kelp_web/base64.js";
import * as streams from "ext:kelp_web/streams.js";
import * as encoding from "ext:kelp_web/encoding.js";
import * as file from "ext:kelp_web/file.js";
import * as fileReader from "ext:kelp_web/file_reader.js";
import "ext:kelp_web/location.js";
import * as messagePort from "ext:kelp_web/message_port.js";
import * as compression from "ext:kelp_web/compression.js";
import * as performance from "ext:kelp_web/performance.js";
import * as imageData from "ext:kelp_web/image_data.js";
import "ext:init_web/init_errors.js";
import { applyToGlobal, nonEnumerable, writeable } from "ext:kelp/kelp.js";

globalThis.Kelp.refTimer = timers.refTimer;
globalThis.Kelp.unrefTimer = timers.unrefTimer;

applyToGlobal({
  AbortController: nonEnumerable(abortSignal.AbortController),
  AbortSignal: nonEnumerable(abortSignal.AbortSignal),
  Blob: nonEnumerable(file.Blob),
  File: nonEnumerable(file.File),
  ByteLengthQueuingStrategy: nonEnumerable(streams.ByteLengthQueuingStrategy),
  CountQueuingStrategy: nonEnumerable(streams.CountQueuingStrategy),
  ReadableStream: nonEnumerable(streams.ReadableStream),
  ReadableStreamDefaultReader: nonEnumerable(streams.ReadableStreamDefaultReader),
  TransformStream: nonEnumerable(streams.TransformStream),
  WritableStream: nonEnumerable(streams.WritableStream),
  WritableStreamDefaultWriter: nonEnumerable(streams.WritableStreamDefaultWriter),
  WritableStreamDefaultController: nonEnumerable(streams.WritableStreamDefaultController),
  ReadableByteStreamController: nonEnumerable(streams.ReadableByteStreamController),
  ReadableStreamBYOBReader: nonEnumerable(streams.ReadableStreamBYOBReader),
  ReadableStreamBYOBRequest: nonEnumerable(streams.ReadableStreamBYOBRequest),
  ReadableStreamDefaultController: nonEnumerable(streams.ReadableStreamDefaultController),
  TransformStreamDefaultController: nonEnumerable(streams.TransformStreamDefaultController),
  CloseEvent: nonEnumerable(event.CloseEvent),
  CustomEvent: nonEnumerable(event.CustomEvent),
  ErrorEvent: nonEnumerable(event.ErrorEvent),
  Event: nonEnumerable(event.Event),
  EventTarget: nonEnumerable(event.EventTarget),
  MessageEvent: nonEnumerable(event.MessageEvent),
  PromiseRejectionEvent: nonEnumerable(event.PromiseRejectionEvent),
  ProgressEvent: nonEnumerable(event.ProgressEvent),
  CompressionStream: nonEnumerable(compression.CompressionStream),
  DecompressionStream: nonEnumerable(compression.DecompressionStream),
  DOMException: nonEnumerable(domException.DOMException),
  FileReader: nonEnumerable(fileReader.FileReader),
  Performance: nonEnumerable(performance.Performance),
  PerformanceEntry: nonEnumerable(performance.PerformanceEntry),
  PerformanceMark: nonEnumerable(performance.PerformanceMark),
  PerformanceMeasure: nonEnumerable(performance.PerformanceMeasure),
  TextDecoder: nonEnumerable(encoding.TextDecoder),
  TextEncoder: nonEnumerable(encoding.TextEncoder),
  TextDecoderStream: nonEnumerable(encoding.TextDecoderStream),
  TextEncoderStream: nonEnumerable(encoding.TextEncoderStream),
  MessageChannel: nonEnumerable(messagePort.MessageChannel),
  MessagePort: nonEnumerable(messagePort.MessagePort),
  ImageData: nonEnumerable(imageData.ImageData),
});

applyToGlobal({
  atob: writeable(base64.atob),
  btoa: writeable(base64.btoa),
  clearInterval: writeable(timers.clearInterval),
  clearTimeout: writeable(timers.clearTimeout),
  refTimer: writeable(timers.refTimer),
  setImmediate: writeable(timers.setImmediate),
  setInterval: writeable(timers.setInterval),
  setTimeout: writeable(timers.setTimeout),
  unrefTimer: writeable(timers.unrefTimer),
  performance: writeable(performance.performance),
  reportError: writeable(event.reportError),
  // The message port's structuredClone, which also accepts a transfer list
  // holding ports.
  structuredClone: writeable(messagePort.structuredClone),
});
