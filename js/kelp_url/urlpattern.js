// URLPattern from the bundled library.
export { URLPattern } from "ext:kelp_url/vendor_urlpattern.js";
