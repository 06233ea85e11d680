// The promise manager, the module registry with its server-function
// wrappers, and the server functions module with its global `use`.
#include <gtest/gtest.h>

#include "runtime/ext/renderer_layer_support.h"

namespace kelp::runtime::testing {
namespace {

// A signature is the function name with its arguments joined by commas: null and undefined become
// words, strings go in bare and objects as JSON. Lookups compare that text, so [1] and ['1'] both
// make f(1) and find 'A', while [2] and a call without arguments find nothing.
TEST(PromiseManager, SignaturesAndExactLookups) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // Each row holds a label, a script and the expected text. JSON.stringify writes both null and
  // undefined inside an array as null, so the rows that expect null don't tell the two apart.
  // Registration answers false for a plain object, for null and for an empty function name.
  run_cases(*rt, {
      {"signature text", "PromiseManager.createSignature('f', [null, undefined, 2, 's', {a: [1]}])",
       "f(null,undefined,2,s,{\"a\":[1]})"},
      {"no arguments, no name", "JSON.stringify([PromiseManager.createSignature('f'), PromiseManager.createSignature('')])",
       "[\"f()\",null]"},
      {"only the exact signature answers",
       "PromiseManager.registerFunction('f', [1], 'A'); "
       "JSON.stringify([PromiseManager.getFunction('f', [1]), PromiseManager.getFunction('f', ['1']), "
       "PromiseManager.getFunction('f', [2]), PromiseManager.getFunction('f')])",
       "[\"A\",\"A\",null,null]"},
      {"invalid registrations", "[PromiseManager.register({}, 1), PromiseManager.register(null, 1), "
                                "PromiseManager.registerFunction('', [], 1)].join()",
       "false,false,false"},
  });
}

// First half: a result registered for component 'A' is found through it, and clearing 'A' empties
// its promise set and drops its cache. The lookup still answers 'r' afterwards, so a result
// outlives the component's own records. Second half: failures are recorded with a component id and
// survive clearAll, which empties the pending list.
TEST(PromiseManager, ComponentCachesAndFailures) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // The rendering component is deleted so that the failure falls back to 'unknown', and the error
  // {} has no stack to report. The promise handed to handleRejection is already caught, so it
  // raises no unhandled rejection. The failure count of 2 stands for that call and `bad`; the
  // error thrown inside safeWrapper adds none. safeWrapper(() => 5) must return a plain 5, because
  // a promise would be written as {}. parsePromise keeps arguments as strings and marks a looser
  // match with partial.
  EXPECT_EQ(eval_async(*rt, R"(
    const PM = PromiseManager;
    const p = Promise.resolve();
    PM.track('A');
    PM.register(p, 'r', 'A');
    const before = [PM.get(p, 'A'), __component_specific_promises.get('A').size];
    PM.clear('A');
    const afterClear = [PM.get(p, 'A'), __component_specific_promises.get('A').size, __component_promise_cache.has('A')];

    delete globalThis.__current_rendering_component;
    PM.handleRejection(Promise.reject(1).catch(() => {}), {});
    const noStack = [...__failed_promises.values()].pop();

    const bad = Promise.reject(new Error('e'));
    let rejected;
    try { await PM.wrapWithErrorHandling(bad, 'B'); } catch (e) { rejected = e.message; }
    const okValue = await PM.wrapWithErrorHandling(Promise.resolve('v'), 'B');
    let thrown;
    try { await PM.safeWrapper(() => { throw new Error('t'); }); } catch (e) { thrown = e.message; }

    __pending_promises.push({id: 'x'});
    PM.clearAll();
    return JSON.stringify({
      before, afterClear, noStack: [noStack.stack, noStack.componentId],
      failure: [rejected, PM.getFailedPromise(bad).componentId, okValue, thrown, __failed_promises.size],
      five: PM.safeWrapper(() => 5),
      afterClearAll: [__pending_promises.length, __failed_promises.size, PM.get(p), __resolved_promises instanceof WeakMap],
      parsed: [PM.parsePromise('[object Promise] fetchUser(42)'), PM.parsePromise('Promise pending 7')],
    });
  )"),
            R"({"before":["r",1],"afterClear":["r",0,false],"noStack":["No stack trace available","unknown"],)"
            R"("failure":["e","B","v","t",2],"five":5,"afterClearAll":[0,2,"r",true],)"
            R"("parsed":[{"name":"fetchUser","args":["42"],"pattern":"object-promise"},)"
            R"({"name":"Promise","args":["7"],"partial":true,"numbers":["7"]}]})");
}

// Covers the argument forms of registerModule and what each stores. Only functions count as
// exports: default, formatDate and VERSION: 1 give 2. A module without a name is stored under
// 'unknown', and a null module stores nothing and counts 0.
TEST(RscModules, RegisterModuleForms) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // The rows run in order on one runtime and build on each other. "Wrapping twice" needs the
  // getData that the row before it registers; without it, both sides of the comparison would be
  // undefined and the row would pass without testing a wrapper. In the three-argument form the
  // main export is stored under both 'default' and the module name, so cardFn and load make 3.
  // discoverModuleExports works on source text and lists exported functions, not the constant c.
  run_cases(*rt, {
      {"namespace with default, function and constant",
       "const ns = {default: function Home() {}, formatDate() {}, VERSION: 1}; const r = registerModule(ns, 'Home'); "
       "[r.exportCount, __rsc_functions.default.__rsc_wrapped, __rsc_functions.formatDate.__rsc_original === ns.formatDate, "
       "__rsc_modules.Home === ns].join()",
       "2,true,true,true"},
      {"empty object", "registerModule({}, 'Button').exportCount + ',' + JSON.stringify(__rsc_modules.Button)", "0,{}"},
      {"one argument and null module",
       "const one = {}; registerModule(one); [__rsc_modules.unknown === one, registerModule(null, 'x').exportCount, "
       "__rsc_modules.x].join()",
       "true,0,"},
      {"three-argument form", "function cardFn() {} function loadFn() {} const r = registerModule('Card', cardFn, {load: loadFn}); "
                              "[r.exportCount, Object.keys(__rsc_modules.Card)].join()",
       "3,load,default,Card"},
      {"three-argument form without a main export", "registerModule('Card2', undefined, {load() {}}).exportCount + ',' + "
                                                    "Object.keys(__rsc_modules.Card2)",
       "1,load"},
      {"later module wins", "function a() {} function b() {} registerModule({getData: a}, 'm1'); "
                            "registerModule({getData: b}, 'm2'); getServerFunction('getData').__rsc_original === b",
       "true"},
      {"wrapping twice changes nothing", "const w = __rsc_functions.getData; wrapServerFunctions(); __rsc_functions.getData === w",
       "true"},
      {"exported function declarations",
       "discoverModuleExports('export async function a() {}\\nexport function b$() {}\\nexport const c = 1;').join()", "a,b"},
  });
}

// The name holds both kinds of quote and a line break. In each stub text the leading comment must
// show it with the break turned into a space, since a real break would end the comment and leave
// the rest of the name as code. Elsewhere it must appear exactly as JSON.stringify writes it. The
// four stub makers give three checks each, hence four groups of "truetruetrue".
TEST(RscModules, StubTextsTakeNamesAsLiterals) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // Names reach the texts only as string literals.
  EXPECT_EQ(eval(*rt, R"(
    const name = "x'y\"\nz";
    [createDependencyStub(name, 'p'), createLoaderStub(name), createInternalModuleStub(name), createComponentStub(name)]
      .map((t) => [t.startsWith('\n//'), t.split('\n')[1].includes('x\'y" z'), t.includes(JSON.stringify(name))].join(''))
      .join();
  )"),
            "truetruetrue,truetruetrue,truetruetrue,truetruetrue");
}

// Calls a registered function through its wrapper and checks the tagged promise it returns. The
// cache key is built from the name and the arguments, so getUser(1) runs once and its repeat
// yields the very same object, while getUser(2) runs anew. `calls` proves it: 1, 2 and the
// Japanese text appear once each.
TEST(RscModules, ServerFunctionPromises) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // The non-ASCII arguments must also give a usable promise id. The repeated call is not awaited:
  // its status already reads 'fulfilled', because the result is known from the earlier one. The
  // expected text uses the j delimiter since it contains a parenthesis followed by a quote, which
  // would end a plain raw string early.
  EXPECT_EQ(eval_async(*rt, R"(
    const calls = [];
    registerModule({ getUser(id) { calls.push(id); return { id }; }, five() { return 5; } }, 'users');
    const getUser = getServerFunction('getUser');
    const p1 = getUser(1);
    const first = [p1.__rsc_cache_key, p1.__rsc_promise_id, String(p1), getServerFunction('five')().__rsc_promise_id];
    const v1 = await p1;
    const again = await getUser(1);
    const other = await getUser(2);
    const text = await getUser('日本', '😀');
    const textAgain = getUser('日本', '😀');
    return JSON.stringify({first, same: again === v1, other, calls, textId: textAgain.__rsc_promise_id,
                           textKnown: textAgain.status, five: await getServerFunction('five')(), text});
  )"),
            R"j({"first":["getUser_[1]","server_fn_getUser_WzFd","ServerFunctionPromise(getUser([1]))",)j"
            R"("server_fn_five_W10"],"same":true,"other":{"id":2},"calls":[1,2,"日本"],)"
            R"("textId":"server_fn_getUser_WyLml6XmnK","textKnown":"fulfilled","five":5,"text":{"id":"日本"}})");
}

// Follows functions from the exported table through registration, execution and clearing. Of the
// four entries only getData is registered; default, __kelp_register and the constant VERSION are
// left out. Resolving without a component still registers getData but puts nothing in the cache.
TEST(ServerFunctions, RegistrationAndExecution) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // The `runs` counter shows which calls really execute. Without the cache two calls give d1 and
  // d2; with it, [1] gives d3 twice and [2] gives d4, so results are kept per argument list.
  // Clearing 'Home' empties that component's list but leaves getData registered; clearing without
  // a name removes the registrations too.
  EXPECT_EQ(eval_async(*rt, R"(
    let runs = 0;
    Object.assign(__rsc_exported_functions, {
      default() {}, __kelp_register() {}, getData() { runs++; return 'd' + runs; }, VERSION: 1,
    });
    const anonymous = await resolveServerFunctionsForComponent();
    const cacheAfterAnonymous = __server_function_cache.size;
    const home = await resolveServerFunctionsForComponent('Home');
    const listed = [getRegisteredServerFunctions('Home'), isServerFunctionRegistered('getData', 'Home'),
                    isServerFunctionRegistered('getData'), isServerFunctionRegistered('default')];
    let missing;
    try { await executeServerFunction('nope'); } catch (e) { missing = e.message; }
    const uncached = [await executeServerFunction('getData', [], {useCache: false}),
                      await executeServerFunction('getData', [], {useCache: false})];
    const cached = [await executeServerFunction('getData', [1], {componentId: 'Home'}),
                    await executeServerFunction('getData', [1], {componentId: 'Home'}),
                    await executeServerFunction('getData', [2], {componentId: 'Home'})];
    clearServerFunctionCache('Home');
    const afterComponentClear = [getRegisteredServerFunctions('Home').length, isServerFunctionRegistered('getData')];
    clearServerFunctionCache();
    return JSON.stringify({anonymous: [anonymous.registered, anonymous.component === undefined, anonymous.functions],
                           cacheAfterAnonymous, home: home.registered, listed, missing, uncached, cached,
                           afterComponentClear, registeredAfterClear: __rsc_registered_functions.size});
  )"),
            R"({"anonymous":[1,true,["getData"]],"cacheAfterAnonymous":0,"home":1,)"
            R"("listed":[["getData"],true,true,false],"missing":"Server function 'nope' not found",)"
            R"("uncached":["d1","d2"],"cached":["d3","d3","d4"],"afterComponentClear":[0,true],"registeredAfterClear":0})");
}

// The function is impure on purpose, so a cached answer differs from a new run. The repeat in the
// same render returns 1 without adding to count. After the results are cleared the same call runs
// again and gives 2, and the final count of 2 confirms two executions for three calls.
TEST(ServerFunctions, ResultsLastOneRender) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  EXPECT_EQ(eval_async(*rt, R"(
    let count = 0;
    registerModule({ increment(by) { count += by; return count; } }, 'counter');
    const increment = getServerFunction('increment');
    const a = await increment(1);
    const sameRender = await increment(1);
    __clearServerFunctionResults();
    const nextRender = await increment(1);
    return [a, sameRender, nextRender, count].join();
  )"),
            "1,1,2,2");
}

// use() returns the value of a settled server function promise, and throws the promise itself when
// the result isn't known yet. That is why getUser(1) is awaited beforehand while getUser(3) is
// not. Promise.resolve(1) is thrown as well, though already resolved, because a plain promise
// doesn't expose its state synchronously.
TEST(ServerFunctions, Use) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // `attempt` returns a thrown promise unchanged, so identity can be compared, and turns an Error
  // into its message. Array elements are evaluated left to right, so the last two run after
  // enhanceReactUseForServerFunctions and show that contexts and bad arguments behave as before.
  EXPECT_EQ(eval_async(*rt, R"(
    registerModule({ getUser(id) { return 'u' + id; } }, 'users');
    const getUser = getServerFunction('getUser');
    await getUser(1);
    const attempt = (f) => { try { return f(); } catch (e) { return e instanceof Error ? e.message : e; } };
    const pending = getUser(3);
    const other = Promise.resolve(1);
    const context = {$$typeof: Symbol.for('react.context'), _currentValue: 'ctx'};
    return JSON.stringify([attempt(() => use(getUser(1))), attempt(() => use(pending)) === pending,
                           attempt(() => use(other)) === other, attempt(() => use(5)), use(context),
                           enhanceReactUseForServerFunctions(), use(context), attempt(() => use(5))]);
  )"),
            R"(["u1",true,true,"use() can only be called with promises or context objects","ctx",)"
            R"({"success":true,"enhanced":true,"hasOriginal":true},"ctx","use() can only be called with promises or context objects"])");
}

}  // namespace
}  // namespace kelp::runtime::testing
