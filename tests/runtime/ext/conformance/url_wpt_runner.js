// Runs the URL, IDNA and URLPattern tables from the web-platform-tests data
// inside a runtime instance, case by case as their own harness does; answers
// JSON with the passed and total counts of each file and the names that
// failed.
((idna, toascii, setters, patterns) => {
  const areas = {};
  const record = (area, name, check) => {
    const a = (areas[area] ??= { passed: 0, total: 0, failed: [] });
    a.total++;
    let ok = false;
    try {
      ok = check() === true;
    } catch {}
    if (ok) a.passed++;
    else a.failed.push(name);
  };
  const throwsType = (fn) => {
    try {
      fn();
    } catch (e) {
      return e instanceof TypeError;
    }
    return false;
  };
  const hostIs = (url, out) =>
    url.host === out && url.hostname === out && url.pathname === "/x" && url.href === `https://${out}/x`;

  // Code points that would end the host are given percent-encoded.
  const hostText = (input) =>
    [...input].map((c) => ([":", "/", "?", "#", "\\"].includes(c) ? encodeURIComponent(c) : c)).join("");
  for (const t of idna) {
    if (typeof t === "string" || t.input === "") continue;
    record("IdnaTestV2", t.input, () => {
      const make = () => new URL(`https://${hostText(t.input)}/x`);
      return t.output === null ? throwsType(make) : hostIs(make(), t.output);
    });
  }

  for (const t of toascii) {
    if (typeof t === "string") continue;
    record("toascii", `${t.input} (URL)`, () => {
      const make = () => new URL(`https://${t.input}/x`);
      return t.output === null ? throwsType(make) : hostIs(make(), t.output);
    });
    for (const member of ["host", "hostname"]) {
      record("toascii", `${t.input} (URL.${member})`, () => {
        const url = new URL("https://x/x");
        url[member] = t.input;
        return url[member] === (t.output ?? "x");
      });
    }
  }

  for (const [member, list] of Object.entries(setters)) {
    if (member === "comment") continue;
    for (const t of list) {
      record("setters_tests", `${member}: ${t.href} <- ${JSON.stringify(t.new_value)}`, () => {
        const url = new URL(t.href);
        url[member] = t.new_value;
        return Object.entries(t.expected).every(([k, v]) => url[k] === v);
      });
    }
  }

  const components = ["protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"];
  const earlier = {
    protocol: [],
    hostname: ["protocol"],
    port: ["protocol", "hostname"],
    username: [],
    password: [],
    pathname: ["protocol", "hostname", "port"],
    search: ["protocol", "hostname", "port", "pathname"],
    hash: ["protocol", "hostname", "port", "pathname", "search"],
  };
  const sameResult = (got, want) =>
    got.input === want.input &&
    JSON.stringify(Object.keys(got.groups).sort()) === JSON.stringify(Object.keys(want.groups).sort()) &&
    Object.keys(want.groups).every((k) => got.groups[k] === (want.groups[k] ?? undefined));
  const expectedPattern = (entry, component) => {
    const given = entry.expected_obj?.[component];
    if (given !== undefined) return given;
    if (entry.exactly_empty_components?.includes(component)) return "";
    const [first, second] = entry.pattern;
    let base = null;
    if (first?.baseURL) base = new URL(first.baseURL);
    else if (typeof second === "string") base = new URL(second);
    if (typeof first === "object" && first[component]) return first[component];
    if (typeof first === "object" && earlier[component].some((c) => c in first)) return "*";
    if (base && component !== "username" && component !== "password") {
      const value = base[component];
      if (component === "protocol") return value.slice(0, -1);
      if (component === "search" || component === "hash") return value.slice(1);
      return value;
    }
    return "*";
  };
  for (const entry of patterns) {
    record("urlpatterntestdata", `${JSON.stringify(entry.pattern)} ${JSON.stringify(entry.inputs)}`, () => {
      if (entry.expected_obj === "error") return throwsType(() => new URLPattern(...entry.pattern));
      const pattern = new URLPattern(...entry.pattern);
      if (!components.every((c) => pattern[c] === expectedPattern(entry, c))) return false;
      if (entry.expected_match === "error") {
        return throwsType(() => pattern.test(...entry.inputs)) && throwsType(() => pattern.exec(...entry.inputs));
      }
      if (pattern.test(...entry.inputs) !== !!entry.expected_match) return false;
      const result = pattern.exec(...entry.inputs);
      if (!entry.expected_match || typeof entry.expected_match !== "object") return result === entry.expected_match;
      const inputs = entry.expected_match.inputs ?? entry.inputs;
      if (result.inputs.length !== inputs.length) return false;
      for (let i = 0; i < inputs.length; i++) {
        const got = result.inputs[i];
        if (typeof got === "string" ? got !== inputs[i] : !components.every((c) => got[c] === inputs[i][c])) {
          return false;
        }
      }
      return components.every((c) => {
        let want = entry.expected_match[c];
        if (!want) {
          want = { input: "", groups: {} };
          if (!entry.exactly_empty_components?.includes(c)) want.groups["0"] = "";
        }
        return sameResult(result[c], want);
      });
    });
  }
  return JSON.stringify(areas);
})
