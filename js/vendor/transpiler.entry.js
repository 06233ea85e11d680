// TypeScript/JSX transpiling and export analysis for the transpiler isolate.
// Every entry point takes text and answers JSON text, so one call crosses
// into V8 per request. The bundle runs as a classic script (its code cache
// is made at build time) and publishes its entry points on the global object.
import { transform } from "sucrase/dist/index.js";
import { parse as parseTokens } from "sucrase/dist/parser/index.js";
import { TokenType as tt } from "sucrase/dist/parser/tokenizer/types.js";
import { ContextualKeyword as ck } from "sucrase/dist/parser/tokenizer/keywords.js";
import { Parser } from "acorn";

class Refusal extends Error {}

const VALUE_TOKENS = new Set([tt._function, tt._class, tt._const, tt._var, tt._let, tt._enum]);

// The transpiler silently drops decorators' meaning and erases namespaces
// that hold values; such sources are refused rather than miscompiled.
function refuseUnsupported(source, jsx, typescript) {
  if (!source.includes("@") && !source.includes("namespace") && !source.includes("module")) return;
  const { tokens } = parseTokens(source, jsx, typescript, false);
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.type === tt.at && !t.isType) throw new Refusal("Decorators are not supported");
    if (t.type !== tt.name || !t.isType) continue;
    if (t.contextualKeyword !== ck._namespace && t.contextualKeyword !== ck._module) continue;
    if (tokens[i + 1]?.type !== tt.name) continue;
    if (isDeclare(tokens[i - 1]) || isDeclare(tokens[i - 2])) continue;
    let j = i + 1;
    while (j < tokens.length && tokens[j].type !== tt.braceL) j++;
    for (let depth = 0; j < tokens.length; j++) {
      const b = tokens[j];
      if (b.type === tt.braceL) depth++;
      else if (b.type === tt.braceR && --depth === 0) break;
      else if (isValueToken(b) && !isDeclare(tokens[j - 1]))
        throw new Refusal("TypeScript namespaces that hold values are not supported");
    }
  }
}

function isDeclare(t) {
  return t !== undefined && (t.type === tt._declare || (t.type === tt.name && t.contextualKeyword === ck._declare));
}

function isValueToken(t) {
  return VALUE_TOKENS.has(t.type) || (t.type === tt.name && t.contextualKeyword === ck._enum);
}

function run(source, options, typescript) {
  try {
    refuseUnsupported(source, options.transforms.includes("jsx"), typescript);
    return { code: transform(source, options).code };
  } catch (e) {
    const stage = e instanceof SyntaxError ? "parse" : "transform";
    return { error: { stage, message: String(e && e.message !== undefined ? e.message : e) } };
  }
}

// Below the transform's size limit however the text is encoded.
const SMALL_TEXT_BYTES = 52428800;

// Modern syntax stays as written; V8 runs it.
const COMMON = { production: true, disableESTransforms: true };

// Loaded modules: classic JSX through React.createElement.
function transpileModule(source, kind) {
  const transforms = kind === "jsx" ? ["jsx"] : kind === "tsx" ? ["typescript", "jsx"] : ["typescript"];
  return JSON.stringify(
    run(source, {
      ...COMMON,
      transforms,
      jsxRuntime: "classic",
      jsxPragma: "React.createElement",
      jsxFragmentPragma: "React.Fragment",
    }, kind !== "jsx"),
  );
}

// Component sources: automatic JSX runtime from "react", then the export
// analysis the wrapper needs. `mode` is "jsx", "" or JSON text
// {jsx, imports}, where imports maps an import specifier as written to the
// one the module imports instead.
function transformComponent(source, mode) {
  let jsx = mode === "jsx";
  let imports = null;
  if (mode.startsWith("{")) {
    const options = JSON.parse(mode);
    jsx = options.jsx === true;
    imports = options.imports || null;
  }
  const out = run(source, {
    ...COMMON,
    transforms: jsx ? ["typescript", "jsx"] : ["typescript"],
    jsxRuntime: "automatic",
    jsxImportSource: "react",
  }, true);
  if (out.error) return JSON.stringify(out);
  try {
    return JSON.stringify({ ...analyze(out.code, imports), generatedBytes: utf8Length(out.code) });
  } catch (e) {
    return JSON.stringify({ code: out.code, error: { stage: "analysis", message: String(e.message) } });
  }
}

// UTF-8 length; texts whose length times three is small enough skip the count.
function utf8Length(s) {
  if (s.length * 3 <= SMALL_TEXT_BYTES) return s.length;
  let n = s.length;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0x800 && (c < 0xd800 || c > 0xdfff)) n += 2;
    else if (c >= 0x80 && c < 0x800) n += 1;
    else if (c >= 0xd800 && c <= 0xdbff) { n += 2; i++; }
  }
  return n;
}

function skipTrivia(code, pos) {
  for (;;) {
    while (pos < code.length && /\s/.test(code[pos])) pos++;
    if (code.startsWith("//", pos)) {
      while (pos < code.length && code[pos] !== "\n") pos++;
    } else if (code.startsWith("/*", pos)) {
      const end = code.indexOf("*/", pos + 2);
      pos = end < 0 ? code.length : end + 2;
    } else {
      return pos;
    }
  }
}

function boundNames(pattern, out) {
  switch (pattern.type) {
    case "Identifier": out.push(pattern.name); break;
    case "ObjectPattern":
      for (const p of pattern.properties) boundNames(p.type === "RestElement" ? p.argument : p.value, out);
      break;
    case "ArrayPattern":
      for (const e of pattern.elements) if (e) boundNames(e, out);
      break;
    case "RestElement": boundNames(pattern.argument, out); break;
    case "AssignmentPattern": boundNames(pattern.left, out); break;
  }
  return out;
}

// Finds the default and named exports, comments out "use server" in the
// directive prologue, and gives an anonymous default export a local name
// the registration code can refer to.
function analyze(code, imports) {
  const ast = Parser.parse(code, { ecmaVersion: "latest", sourceType: "module", allowHashBang: true });
  const edits = [];
  const sourceText = (source) =>
    imports && Object.hasOwn(imports, source.value) ? JSON.stringify(imports[source.value]) : code.slice(source.start, source.end);
  if (imports) {
    for (const node of ast.body) {
      const s = node.source;
      if (!s || typeof s.value !== "string" || !Object.hasOwn(imports, s.value)) continue;
      edits.push({ start: s.start, end: s.end, text: sourceText(s) });
    }
  }
  let defaultName = null;
  const named = [];

  // The transpiler may put its own imports in front of the prologue.
  let i = 0;
  while (i < ast.body.length && ast.body[i].type === "ImportDeclaration") i++;
  for (; i < ast.body.length; i++) {
    const s = ast.body[i];
    if (s.type !== "ExpressionStatement" || s.expression.type !== "Literal" || typeof s.expression.value !== "string")
      break;
    if (!/^["']/.test(code.slice(s.start, s.end))) break;
    if (s.expression.value === "use server") {
      const lineEnd = code.indexOf("\n", s.end);
      const rest = code.slice(s.end, lineEnd < 0 ? code.length : lineEnd);
      edits.push({ start: s.start, end: s.end, text: "// " + code.slice(s.start, s.end) + (rest.trim() ? "\n" : "") });
    }
  }

  for (const node of ast.body) {
    if (node.type === "ExportDefaultDeclaration") {
      const d = node.declaration;
      if ((d.type === "FunctionDeclaration" || d.type === "ClassDeclaration") && d.id) {
        defaultName = d.id.name;
      } else if (d.type === "Identifier") {
        defaultName = d.name;
      } else {
        const afterDefault = skipTrivia(code, skipTrivia(code, node.start + "export".length) + "default".length);
        let expr = code.slice(afterDefault, node.end).replace(/;$/, "");
        edits.push({
          start: node.start,
          end: node.end,
          // The comma keeps an anonymous function anonymous, so the
          // registration files it under the component id, not this name.
          text: "const __kelp_default = (0, " + expr + "); export default __kelp_default;",
        });
        defaultName = "__kelp_default";
      }
    } else if (node.type === "ExportNamedDeclaration") {
      const d = node.declaration;
      if (d) {
        if (d.type === "VariableDeclaration") {
          for (const decl of d.declarations)
            for (const name of boundNames(decl.id, [])) named.push({ name, local: name, kind: d.kind });
        } else if (d.id) {
          named.push({ name: d.id.name, local: d.id.name, kind: d.type === "FunctionDeclaration" ? "function" : "class" });
        }
      } else {
        for (const s of node.specifiers) {
          const exported = s.exported.type === "Identifier" ? s.exported.name : s.exported.value;
          const local = s.local.type === "Identifier" ? s.local.name : s.local.value;
          if (node.source) {
            // A default passed on from another module gets a local binding too.
            if (exported !== "default") continue;
            const from = sourceText(node.source);
            edits.push({ start: node.end, end: node.end,
                         text: " import { " + JSON.stringify(local) + " as __kelp_default } from " + from + ";" });
            defaultName = "__kelp_default";
          } else if (exported === "default") {
            defaultName = local;
          } else {
            named.push({ name: exported, local, kind: "specifier" });
          }
        }
      }
    }
  }

  edits.sort((a, b) => b.start - a.start);
  let out = code;
  for (const e of edits) out = out.slice(0, e.start) + e.text + out.slice(e.end);
  return { code: out, defaultName, named };
}

globalThis.__kelpTranspiler = { transpileModule, transformComponent };
