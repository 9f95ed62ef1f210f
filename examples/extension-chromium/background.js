// The example extension's side of the relay. The host name is the one
// corvanthel-register writes a manifest for; the manifest lets this
// extension's id in. Try it from the service worker's console
// (chrome://extensions, "service worker"): await ask({op: 'ping'})
const host = 'org.corvanthel.relay';

// One request, one reply: the browser starts a relay for this request alone.
// The daemon's reply comes with the relay's "hv" first; when the daemon could
// not answer, the relay's own: {"hv":...,"ok":false,"state":"busy"} (it took
// no reply within 9 s), "notrunning" (none runs) or "badrequest".
function ask(request) {
  return chrome.runtime.sendNativeMessage(host, request);
}

// Several requests on one port: one relay for them all, the replies in order.
function talk(requests) {
  return new Promise((resolve, reject) => {
    const port = chrome.runtime.connectNative(host);
    const replies = [];
    port.onMessage.addListener((reply) => {
      replies.push(reply);
      if (replies.length === requests.length) {
        port.disconnect();
        resolve(replies);
      }
    });
    port.onDisconnect.addListener(() => {
      reject(new Error(chrome.runtime.lastError?.message ?? 'the relay has gone'));
    });
    for (const request of requests) port.postMessage(request);
  });
}

// The toolbar button pings the daemon: "ok" on the badge, or the relay's
// state word, or "!" when the browser found no host (see the console).
async function showPing() {
  let badge;
  try {
    const reply = await ask({ op: 'ping', id: 1 });
    console.log('reply', reply);
    badge = reply.ok ? 'ok' : String(reply.state ?? reply.error).slice(0, 4);
  } catch (error) {
    console.log('no reply:', error.message);
    badge = '!';
  }
  await chrome.action.setBadgeText({ text: badge });
  return badge;
}
chrome.action.onClicked.addListener(showPing);
