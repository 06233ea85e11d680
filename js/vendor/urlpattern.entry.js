// URLPattern; it builds on the global URL installed beside it.
export { URLPattern } from "urlpattern-polyfill/urlpattern";
