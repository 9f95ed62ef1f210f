// A system-wide registration (corvanthel-register --system) is read by
// Chromium from /etc/chromium/native-messaging-hosts when the user has none.
// Run by private-opt.sh, whose overlay keeps /etc as it was.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import {
  extensionId, hostVersion, inWorker, launchChromium, programs, register, scratch,
} from './lib/harness.mjs';

const isolated = process.env.CORVANTHEL_PRIVATE_OPT === '1';
// private-opt.sh's copy of the relay, in folders only root can write.
const systemRelay = process.env.CORVANTHEL_SYSTEM_RELAY;
const skip = isolated ? false : 'needs the private /etc of private-opt.sh (run through ctest, as root)';
const systemFile = '/etc/chromium/native-messaging-hosts/org.corvanthel.relay.json';
let place, browser;

before(async () => {
  if (!isolated) return;
  place = scratch();
  browser = await launchChromium(place);
}, { timeout: 180000 });

after(async () => {
  await browser?.context.close();
  place?.cleanup();
}, { timeout: 30000 });

test('register --system, then unregister --system, as Chromium sees them', { skip, timeout: 60000 }, async () => {
  const ask = () => inWorker(browser.worker, 'oneShot', { op: 'ping', id: 's' });
  assert.equal(fs.existsSync(systemFile), false, 'the overlay starts with no system manifest');

  const wrote = register(place, ['register', '--system', '--browser', 'chromium',
                                 '--extension-id', extensionId, '--relay', systemRelay]);
  assert.equal(wrote.status, 0, wrote.output);
  assert.match(wrote.output, new RegExp(`^chromium: wrote ${systemFile} `, 'm'));
  assert.deepEqual(await ask(), { reply: { hv: hostVersion, id: 's', ok: false, state: 'notrunning' } });

  const checked = register(place, ['check', '--system', '--browser', 'chromium']);
  assert.match(checked.output, /^chromium: ok: .*\/etc\/chromium\/native-messaging-hosts\/org\.corvanthel\.relay\.json/m);

  const removed = register(place, ['unregister', '--system', '--browser', 'chromium']);
  assert.equal(removed.status, 0, removed.output);
  assert.equal(fs.existsSync(systemFile), false);
  assert.deepEqual(await ask(), { error: 'Specified native messaging host not found.' });
});
