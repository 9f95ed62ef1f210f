// The test extension's side of the relay in Firefox: what the extension saw,
// as {reply} or {error: message}.
const host = 'org.corvanthel.relay';

globalThis.oneShot = (request) =>
  browser.runtime.sendNativeMessage(host, request).then(
    (reply) => ({ reply }),
    (error) => ({ error: String(error && error.message) }));

// Requests on one connectNative port, each after the previous reply.
globalThis.overPort = (requests, waitMs = 30000) =>
  new Promise((resolve) => {
    const replies = [];
    const port = browser.runtime.connectNative(host);
    let done = false;
    const finish = (error) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try { port.disconnect(); } catch (ignored) {}
      resolve(error === undefined ? { replies } : { replies, error });
    };
    const timer = setTimeout(() => finish('no reply within ' + waitMs + ' ms'), waitMs);
    port.onMessage.addListener((reply) => {
      replies.push(reply);
      if (replies.length === requests.length) finish();
      else port.postMessage(requests[replies.length]);
    });
    port.onDisconnect.addListener((p) => finish(p.error ? p.error.message : 'disconnected'));
    port.postMessage(requests[0]);
  });
