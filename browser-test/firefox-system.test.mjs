// A system-wide registration is read by Firefox from
// /usr/lib/mozilla/native-messaging-hosts when the user has none. Run by
// private-opt.sh, whose overlay keeps /usr as it was.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { firefoxAddonId, hostVersion, programs, register, scratch } from './lib/harness.mjs';
import { launchFirefox } from './lib/firefox.mjs';

const isolated = process.env.CORVANTHEL_PRIVATE_OPT === '1';
// private-opt.sh's copy of the relay, in folders only root can write.
const systemRelay = process.env.CORVANTHEL_SYSTEM_RELAY;
const skip = isolated ? false : 'needs the private /usr of private-opt.sh (run through ctest, as root)';
const systemFile = '/usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json';
let place, firefox;

before(async () => {
  if (!isolated) return;
  place = scratch();
  firefox = await launchFirefox(place);
}, { timeout: 180000 });

after(async () => {
  await firefox?.close();
  place?.cleanup();
}, { timeout: 30000 });

test('register --system, then unregister --system, as Firefox sees them', { skip, timeout: 60000 }, async () => {
  assert.equal(fs.existsSync(systemFile), false, 'the overlay starts with no system manifest');
  const wrote = register(place, ['register', '--system', '--browser', 'firefox',
                                 '--firefox-id', firefoxAddonId, '--relay', systemRelay]);
  assert.equal(wrote.status, 0, wrote.output);
  assert.match(wrote.output, new RegExp(`^firefox: wrote ${systemFile} `, 'm'));
  assert.deepEqual(await firefox.call('oneShot', { op: 'ping', id: 's' }),
                   { reply: { hv: hostVersion, id: 's', ok: false, state: 'notrunning' } });

  const removed = register(place, ['unregister', '--system', '--browser', 'firefox']);
  assert.equal(removed.status, 0, removed.output);
  assert.deepEqual(await firefox.call('oneShot', { op: 'ping', id: 's2' }),
                   { error: 'No such native application org.corvanthel.relay' });
});

// Firefox reads on past a manifest that does not allow the add-on, so a
// user's manifest for other add-ons hides nothing; check says the same.
test('a user manifest for another add-on leaves the system-wide one to Firefox, as check says',
     { skip, timeout: 60000 }, async () => {
  const wrote = register(place, ['register', '--system', '--browser', 'firefox',
                                 '--firefox-id', firefoxAddonId, '--relay', systemRelay]);
  assert.equal(wrote.status, 0, wrote.output);
  const other = register(place, ['register', '--browser', 'firefox', '--firefox-id', 'other@corvanthel.org',
                                 '--relay', programs.relay]);
  assert.equal(other.status, 0, other.output);
  try {
    assert.deepEqual(await firefox.call('oneShot', { op: 'ping', id: 'u' }),
                     { reply: { hv: hostVersion, id: 'u', ok: false, state: 'notrunning' } });
    const checked = register(place, ['check', '--browser', 'firefox', '--firefox-id', firefoxAddonId]);
    assert.equal(checked.status, 0, checked.output);
    assert.match(checked.output, /^firefox: note: .*\.mozilla\/native-messaging-hosts\/org\.corvanthel\.relay\.json is for other add-ons .*; firefox passes over it/m);
    assert.match(checked.output, new RegExp(`^firefox: ok: registered system-wide: ${systemFile} `, 'm'));
  } finally {
    register(place, ['unregister', '--browser', 'firefox']);
    register(place, ['unregister', '--system', '--browser', 'firefox']);
  }
});
