// The page's one way to the operator service. In the window the web view's native message
// channel carries the call; in browser tests an injected function does (the test bridge), so the
// page's Content-Security-Policy stays as strict there as in the window. Every call resolves to
// the operation's JSON object, failures included ({error: text}); it never rejects.
"use strict";

(function () {
  const UNREACHABLE =
    "The Companion's service did not answer. If this keeps happening, close the window and open the Companion again.";

  function transport() {
    const native =
      window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velbrook;
    if (native) {
      return async (operation, args) =>
        native.postMessage(JSON.stringify({ operation: operation, arguments: args }));
    }
    if (typeof window.velbrookTestBridge === "function") {
      return async (operation, args) =>
        window.velbrookTestBridge(operation, JSON.stringify(args));
    }
    return null;
  }

  function asObject(answer) {
    let value = answer;
    if (typeof value === "string") value = JSON.parse(value);
    if (value === null || typeof value !== "object") return { result: value };
    return value;
  }

  // call("approve", {key: "..."}) -> Promise of the result object.
  async function call(operation, args) {
    const send = transport();
    if (!send) return { error: UNREACHABLE, unreachable: true };
    try {
      return asObject(await send(operation, args || {}));
    } catch (failure) {
      return { error: UNREACHABLE, unreachable: true };
    }
  }

  window.velbrook = Object.freeze({ call: call, available: () => transport() !== null });
})();
