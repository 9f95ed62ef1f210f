// The example add-on (examples/extension-firefox) in headless Firefox,
// installed as a temporary add-on over WebDriver BiDi as examples/README.md
// has a developer load it, with the relay registered for its id: its page
// asks the stand-in daemon through the relay.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { here, hostVersion, programs, register, scratch, startDaemon } from './lib/harness.mjs';
import { launchFirefox } from './lib/firefox.mjs';

const addon = path.join(path.dirname(here), 'examples', 'extension-firefox');
const addonId = JSON.parse(fs.readFileSync(path.join(addon, 'manifest.json'), 'utf8'))
  .browser_specific_settings.gecko.id;

let place, daemon, firefox;

before(async () => {
  place = scratch();
  daemon = await startDaemon(place);
  const run = register(place, ['register', '--browser', 'firefox', '--firefox-id', addonId,
                               '--relay', programs.relay]);
  assert.equal(run.status, 0, run.output);
  firefox = await launchFirefox(place, { extension: addon, addonId });
}, { timeout: 180000 });

after(async () => {
  await firefox?.close();
  await daemon?.stop();
  place?.cleanup();
}, { timeout: 30000 });

test('the page\'s ask, talk and button reach the stand-in through the relay', { timeout: 60000 }, async () => {
  assert.equal(addonId, 'relay-example@corvanthel.org');  // the id examples/README.md registers
  const reply = await firefox.evaluate('ask({op: "ping", id: "f1"})');
  assert.deepEqual(reply, { hv: hostVersion, id: 'f1', ok: true, op: 'ping', pong: true, pid: daemon.child.pid });
  assert.equal(Object.keys(reply)[0], 'hv');

  const requests = [{ op: 'echo', id: 1, text: 'first' }, { op: 'echo', id: 2, text: 'second' }];
  const replies = await firefox.evaluate(`talk(${JSON.stringify(requests)})`);
  assert.deepEqual(replies.map((r) => [Object.keys(r)[0], r.id, r.request]),
                   requests.map((r) => ['hv', r.id, r]));

  // The button, as a user clicks it: the reply shows on the page.
  const shown = await firefox.evaluate(`(async () => {
    document.getElementById('ping').click();
    for (let i = 0; i < 200 && !document.getElementById('answer').textContent; i++)
      await new Promise((r) => setTimeout(r, 50));
    return document.getElementById('answer').textContent;
  })()`);
  assert.deepEqual(JSON.parse(shown), { hv: hostVersion, id: 1, ok: true, op: 'ping', pong: true, pid: daemon.child.pid });

  await daemon.stop();
  assert.deepEqual(await firefox.evaluate('ask({op: "ping", id: "f2"})'),
                   { hv: hostVersion, id: 'f2', ok: false, state: 'notrunning' });
});
