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

// Times n sendNativeMessage calls, one after another (each starts a host):
// {ms: [...], last: reply}, or {error} at the first that did not answer ok.
globalThis.timeOneShots = async (request, n) => {
  const ms = [];
  let last = null;
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    const { reply, error } = await globalThis.oneShot({ ...request, id: i });
    ms.push(performance.now() - start);
    if (error || !reply || reply.ok !== true) return { error: error || JSON.stringify(reply), ms };
    last = reply;
  }
  return { ms, last };
};

// Times n round trips on one connectNative port, each sent after the
// previous reply; the port's opening is not counted (a first request is
// answered before the clock starts). {ms: [...], last: reply} or {error}.
globalThis.timePort = (request, n, waitMs = 60000) =>
  new Promise((resolve) => {
    const ms = [];
    const port = chrome.runtime.connectNative(host);
    let start = 0;
    let done = false;
    const finish = (result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try { port.disconnect(); } catch (ignored) {}
      resolve(result);
    };
    const timer = setTimeout(() => finish({ error: 'no reply within ' + waitMs + ' ms', ms }), waitMs);
    let sent = 0;
    const send = () => {
      start = performance.now();
      port.postMessage({ ...request, id: sent++ });
    };
    port.onMessage.addListener((reply) => {
      if (sent > 1) ms.push(performance.now() - start);
      if (!reply || reply.ok !== true) return finish({ error: JSON.stringify(reply), ms });
      if (ms.length === n) return finish({ ms, last: reply });
      send();
    });
    port.onDisconnect.addListener(() => {
      const error = chrome.runtime.lastError;
      finish({ error: error ? error.message : 'disconnected', ms });
    });
    send();
  });
