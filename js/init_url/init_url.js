// Installs URL, URLPattern and URLSearchParams.
import { URL, URLSearchParams } from "ext:kelp_url/url.js";
import { URLPattern } from "ext:kelp_url/urlpattern.js";
import { applyToGlobal, nonEnumerable } from "ext:kelp/kelp.js";

applyToGlobal({
  URL: nonEnumerable(URL),
  URLPattern: nonEnumerable(URLPattern),
  URLSearchParams: nonEnumerable(URLSearchParams),
});
