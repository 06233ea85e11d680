// The WHATWG streams family with its queuing strategies.
export * from "web-streams-polyfill";
