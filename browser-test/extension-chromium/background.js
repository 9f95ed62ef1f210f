// The test extension's side of the relay: the tests call these from the
// service worker, and get back what the extension itself saw.
const host = 'org.corvanthel.relay';

// One request through sendNativeMessage: {reply} or {error: lastError text}.
globalThis.oneShot = (request) =>
  new Promise((resolve) => {
    try {
      chrome.runtime.sendNativeMessage(host, request, (reply) => {
        const error = chrome.runtime.lastError;
        resolve(error ? { error: error.message } : { reply });
      });
    } catch (thrown) {
      resolve({ error: String(thrown && thrown.message) });
    }
  });

// Several requests on one connectNative port: {replies} once every reply
// came, or {replies, error} with the disconnect's message when the port closed
// first. Each request goes after the previous reply, or, with burst, all of
// them at once before any reply. The port is closed at the end.
globalThis.overPort = (requests, burst = false, waitMs = 30000) =>
  new Promise((resolve) => {
    const replies = [];
    const port = chrome.runtime.connectNative(host);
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
      else if (!burst) port.postMessage(requests[replies.length]);
    });
    port.onDisconnect.addListener(() => {
      const error = chrome.runtime.lastError;
      finish(error ? error.message : 'disconnected');
    });
    for (const request of burst ? requests : requests.slice(0, 1)) port.postMessage(request);
  });
