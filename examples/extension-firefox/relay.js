// The example add-on's side of the relay. The host name is the one
// corvanthel-register writes a manifest for; the manifest lets this add-on's
// id in. Try it from the console of its page (right-click, "Inspect"):
// await ask({op: 'ping'})
const host = 'org.corvanthel.relay';

// One request, one reply: the browser starts a relay for this request alone.
// The daemon's reply comes with the relay's "hv" first; when the daemon could
// not answer, the relay's own: {"hv":...,"ok":false,"state":"busy"} (it took
// no reply within 9 s), "notrunning" (none runs) or "badrequest".
function ask(request) {
  return browser.runtime.sendNativeMessage(host, request);
}

// Several requests on one port: one relay for them all, the replies in order.
function talk(requests) {
  return new Promise((resolve, reject) => {
    const port = browser.runtime.connectNative(host);
    const replies = [];
    port.onMessage.addListener((reply) => {
      replies.push(reply);
      if (replies.length === requests.length) {
        port.disconnect();
        resolve(replies);
      }
    });
    port.onDisconnect.addListener((gone) => {
      reject(new Error(gone.error?.message ?? 'the relay has gone'));
    });
    for (const request of requests) port.postMessage(request);
  });
}
