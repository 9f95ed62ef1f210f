// The README's how-tos (Use it, Write an extension for it, Write or test a
// daemon), followed as a newcomer follows them: an ordinary user (nobody, when
// this runs as root) with a fresh HOME, a copy of the tree of their own and a
// PATH without the build tree, pastes each how-to's command blocks, read from
// README.md and examples/README.md, into a fresh shell each, with the
// substitutions a reader makes: the id the id command printed for ID, the
// example add-on's id for NAME@DOMAIN, the tree that was built for
// build/normal, and the route without sudo where a line offers one. The
// browser a how-to starts is started as that user, headless, with the example
// extension or add-on, and must get the daemon's reply through the relay; the
// daemon how-to's replies come to the example the extension how-to registered.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  extensionIdOf, findChromium, here, hostVersion, inWorker, isRoot, launchChromium, programs,
  waitForSocket,
} from './lib/harness.mjs';
import { findFirefox, launchFirefox } from './lib/firefox.mjs';

const top = path.dirname(here);
// The tree the tests were built in: a reader's build/normal.
const builtTree = path.dirname(path.dirname(path.dirname(programs.register)));
const user = isRoot ? { uid: 65534, gid: 65534, name: 'nobody' } :
  { uid: process.getuid(), gid: process.getgid(), name: os.userInfo().username };
// Runs a program as the user: setpriv when this is root.
const asUser = (file, args) => (isRoot ?
  ['/usr/bin/setpriv', [`--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups', '--', file, ...args]] :
  [file, args]);

// The indented command blocks of a document's section, each a list of lines.
function blocksOf(file, heading) {
  const lines = fs.readFileSync(path.join(top, file), 'utf8').split('\n');
  const start = lines.indexOf(heading);
  assert.notEqual(start, -1, `${file} has no section "${heading}"`);
  const blocks = [];
  let current = null;
  for (const line of lines.slice(start + 1)) {
    if (line.startsWith('#')) break;
    if (line.startsWith('    ') && line.trim()) {
      if (!current) blocks.push(current = []);
      current.push(line.slice(4));
    } else if (line.trim()) {
      current = null;
    }
  }
  assert.ok(blocks.length > 0, `${file}, "${heading}": no command block`);
  return blocks;
}

// A line as a reader pastes it: the placeholders filled in, and, since an
// ordinary user has no root, a sudo line's "# or:" route.
function asPasted(line, values) {
  let pasted = line;
  if (/^sudo\s/.test(pasted)) {
    const route = /#\s*or:\s*(.*)$/.exec(pasted);
    assert.ok(route, `"${line}" needs root, and offers no other route`);
    pasted = route[1];
  }
  pasted = pasted.replaceAll('build/normal', builtTree);
  for (const [placeholder, value] of Object.entries(values)) {
    pasted = pasted.replace(new RegExp(`(?<![\\w@.-])${placeholder}(?![\\w@.-])`, 'g'), value);
  }
  return pasted;
}

// root holds what this test writes (the wrappers, the shells' output), mine
// what the user's: HOME, the runtime folder, a Firefox profile.
let root, mine, home, runtime, tree, env, chromiumAs, firefoxAs;
const terminals = [];
const browsers = [];

// One shell of the user's, reading what is pasted into it line by line; what
// it and its background jobs write goes to one file.
function terminal() {
  const out = path.join(root, `terminal-${terminals.length}.out`);
  const fd = fs.openSync(out, 'a', 0o600);
  const [file, args] = asUser('/bin/bash', []);
  const child = spawn(file, args, { cwd: tree, env, detached: true, stdio: ['pipe', fd, fd, 'pipe'] });
  fs.closeSync(fd);
  let said = '';
  const waiters = [];
  child.stdio[3].on('data', (chunk) => {
    said += chunk;
    let end;
    while ((end = said.indexOf('\n')) !== -1) {
      const status = Number(said.slice(0, end));
      said = said.slice(end + 1);
      waiters.shift()?.(status);
    }
  });
  // A shell that ends answers no more lines.
  child.once('exit', (code) => { for (const waiter of waiters.splice(0)) waiter(`the shell ended (${code})`); });
  const session = {
    output: () => fs.readFileSync(out, 'utf8'),
    // The line's exit status and what was written while it ran.
    run: async (line, timeoutMs = 60000) => {
      const from = fs.statSync(out).size;
      const since = () => fs.readFileSync(out).subarray(from).toString();
      let timer;
      const status = await Promise.race([
        new Promise((resolve) => {
          waiters.push(resolve);
          child.stdin.write(`${line}\nprintf '%d\\n' $? >&3\n`);
        }),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`"${line}": no end within ${timeoutMs} ms:\n${since()}`)),
                             timeoutMs);
        }),
      ]).finally(() => clearTimeout(timer));
      return { status, output: since() };
    },
    // The shell and every job it left running end.
    close: async () => {
      if (session.closed) return;
      session.closed = true;
      child.stdin.end();
      // Gone once the signal finds none of the group, within 5 s a signal.
      const ended = async (signal) => {
        const until = Date.now() + 5000;
        try {
          process.kill(-child.pid, signal);
          while (Date.now() < until) {
            await new Promise((r) => setTimeout(r, 20));
            process.kill(-child.pid, 0);
          }
        } catch { return true; }
        return false;
      };
      if (!(await ended('SIGTERM'))) await ended('SIGKILL');
    },
  };
  terminals.push(session);
  return session;
}

// A browser start as the user: a wrapper that drops to the user, for the
// harness to drive.
function wrapper(name, browser) {
  const file = path.join(root, name);
  const [drop, args] = asUser(browser, []);
  const command = [drop, ...args].map((word) => `'${word}'`).join(' ');
  fs.writeFileSync(file, `#!/bin/sh\nexec ${command} "$@"\n`, { mode: 0o755 });
  return file;
}

// The daemon that answered: its program, as /proc names it, and its owner.
function programOf(pid) {
  return { exe: fs.readlinkSync(`/proc/${pid}/exe`), uid: fs.statSync(`/proc/${pid}`).uid };
}

// Runs a how-to's lines in the shell: each but the browser's must end well
// unless judge (line, run) takes it; the browser's line is returned.
async function follow(shell, blocks, values, judge = () => false) {
  let browserLine = null;
  for (const line of blocks.flat()) {
    const pasted = asPasted(line, values);
    if (/^(chromium|firefox)\b/.test(pasted)) {
      browserLine = pasted;
      continue;
    }
    const run = await shell.run(pasted, 900000);
    if (!judge(pasted, run)) assert.equal(run.status, 0, `"${pasted}" failed:\n${run.output}`);
  }
  return browserLine;
}

// The extension a prose line has the reader pick: the folder of the
// manifest.json it names.
function pickedIn(file, heading) {
  const text = fs.readFileSync(path.join(top, file), 'utf8');
  const section = text.slice(text.indexOf(`\n${heading}\n`)).split(/\n#/)[1] ?? '';
  const named = /`([^`\s]+\/manifest\.json)`/.exec(section)?.[1];
  assert.ok(named, `${file}, "${heading}": names no manifest.json to load`);
  return path.dirname(path.join(tree, named));
}

// The words a browser line's shell makes of it, in the tree, as the user.
function wordsOf(line) {
  const [file, args] = asUser('/bin/bash', ['-c', `set -- ${line.replace(/^\S+/, '')}; printf '%s\\0' "$@"`]);
  const run = spawnSync(file, args, { cwd: tree, env, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.split('\0').slice(0, -1);
}

// The example's id, as the Write-an-extension how-to's first block prints
// it: the reader's ID.
let id;

before(async () => {
  if (!findChromium()) throw new Error('no chromium on PATH');
  // The tree's files as its owner's git lists them: git refuses, as root, a
  // tree another user owns (and would run that user's configured programs).
  const { uid: owner, gid: group } = fs.statSync(top);
  const ls = ['git', '-C', top, 'ls-files', '-z', '-co', '--exclude-standard'];
  const listed = isRoot && owner !== 0 ?
    spawnSync('/usr/bin/setpriv', [`--reuid=${owner}`, `--regid=${group}`, '--clear-groups', '--', ...ls],
              { encoding: 'utf8', env: { PATH: process.env.PATH, HOME: '/nonexistent' } }) :
    spawnSync(ls[0], ls.slice(1), { encoding: 'utf8' });
  assert.equal(listed.status, 0, `the tree is not a git work tree: ${listed.stderr}`);
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-howtos-'));
  mine = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-howtos-user-'));
  home = path.join(mine, 'home');
  runtime = path.join(mine, 'run');
  tree = path.join(home, 'corvanthel-relay');
  fs.mkdirSync(tree, { recursive: true, mode: 0o700 });
  fs.mkdirSync(runtime, { mode: 0o700 });
  // A copy of the tree as a clone has it, the work in progress included.
  const files = listed.stdout.split('\0').filter((f) => f && fs.existsSync(path.join(top, f)));
  const copied = spawnSync('sh', ['-c', 'tar -C "$1" --null -T - -cf - | tar -C "$2" -xf -', 'sh', top, tree],
                           { input: files.join('\0') + '\0', encoding: 'utf8' });
  assert.equal(copied.status, 0, copied.stderr);
  if (isRoot) assert.equal(spawnSync('chown', ['-R', `${user.uid}:${user.gid}`, mine]).status, 0);
  env = {
    HOME: home,
    USER: user.name,
    LOGNAME: user.name,
    PATH: '/usr/local/bin:/usr/bin:/bin',
    XDG_RUNTIME_DIR: runtime,
    LANG: 'C.UTF-8',
    // The cores ctest gave this test, which nproc and so install.sh's build take.
    ...(process.env.RELAY_BUILD_CORES ? { OMP_NUM_THREADS: process.env.RELAY_BUILD_CORES } : {}),
  };
  chromiumAs = wrapper('chromium', findChromium());
  if (findFirefox()) firefoxAs = wrapper('firefox', findFirefox());
  const shell = terminal();
  const [command] = blocksOf('README.md', '## Write an extension for it')[0];
  id = (await shell.run(asPasted(command, {}))).output.trim();
  await shell.close();
}, { timeout: 60000 });

after(async () => {
  for (const browser of browsers) await browser.close().catch(() => {});
  for (const shell of terminals) await shell.close();
  for (const dir of [root, mine]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
}, { timeout: 60000 });

const place = () => ({ root: mine, home, runtime, env, socket: path.join(runtime, 'corvanthel', 'browser.sock') });
const example = (name) => path.join(tree, 'examples', name);
const addonId = () => JSON.parse(fs.readFileSync(path.join(example('extension-firefox'), 'manifest.json'), 'utf8'))
  .browser_specific_settings.gecko.id;

// Pings from the extension in Chromium, one after another, as the user:
// their replies, or the errors Chromium gave.
async function chromiumAsk(extension, ...ids) {
  const browser = await launchChromium(place(), {}, { executablePath: chromiumAs, extension });
  browsers.push({ close: () => browser.context.close() });
  try {
    const replies = [];
    for (const n of ids) {
      replies.push(await inWorker(browser.worker, 'ask', { op: 'ping', id: n }).catch((e) => ({ error: e.message })));
    }
    return replies;
  } finally {
    await browser.context.close();
  }
}

async function firefoxAsk(extension, ...ids) {
  // The harness writes the profile in place's root: the user's own.
  const profile = path.join(mine, 'firefox-profile');
  fs.mkdirSync(profile);
  if (isRoot) fs.chownSync(profile, user.uid, user.gid);
  process.env.FIREFOX = firefoxAs;
  const firefox = await launchFirefox(place(), { extension, addonId: addonId() });
  browsers.push(firefox);
  try {
    const replies = [];
    for (const n of ids) replies.push(await firefox.evaluate(`ask({op: "ping", id: ${JSON.stringify(n)}})`));
    return replies;
  } finally {
    await firefox.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// A fresh shell for fn, ended with its jobs whatever fn does: the next
// how-to starts a stand-in of its own.
async function inShell(fn) {
  const shell = terminal();
  try {
    return await fn(shell);
  } finally {
    await shell.close();
  }
}

test('"Use it": install.sh, register, check, the stand-in check names, then a reply in Chromium and Firefox',
     { timeout: 1200000 }, () => inShell(async (shell) => {
  assert.equal(id, extensionIdOf(example('extension-chromium')));
  const checks = [];
  await follow(shell, blocksOf('README.md', '## Use it'), { ID: id, 'NAME@DOMAIN': addonId() },
    (line, run) => {
      if (!/^corvanthel-register check\b/.test(line)) return false;
      checks.push(run);
      return true;
    });
  assert.ok(checks.length > 0, 'the how-to runs no check');
  // What is left after the how-to is the daemon, which is the application's;
  // the check says how to start the stand-in as this user instead, and so
  // does install.sh's next step.
  const fix = /^daemon: problem: .*; fix: (.*)$/m.exec(checks[0].output)?.[1];
  assert.ok(fix, `no fix for the daemon:\n${checks[0].output}`);
  for (const run of checks) {
    for (const problem of run.output.split('\n').filter((l) => /^\S+: problem: /.test(l))) {
      assert.ok(problem.endsWith(`; fix: ${fix}`), `a problem besides the daemon:\n${problem}\n(its fix: ${fix})`);
    }
  }
  assert.ok(shell.output().includes(`\nnext: ${fix}\n`), `install.sh's next step is not check's:\n${shell.output()}`);
  const standin = /started: (.*&); or /.exec(fix)?.[1];
  assert.ok(standin, `no command to start the stand-in in: ${fix}`);
  assert.equal((await shell.run(standin, 300000)).status, 0);
  await waitForSocket(place().socket, 30000);
  const again = await shell.run('corvanthel-register check');
  assert.equal(again.status, 0, again.output);

  const [chromiumReply] = await chromiumAsk(example('extension-chromium'), 'use-1');
  assert.deepEqual({ ...chromiumReply, pid: undefined },
                   { hv: hostVersion, id: 'use-1', ok: true, op: 'ping', pong: true, pid: undefined });
  assert.deepEqual(programOf(chromiumReply.pid),
                   { exe: path.join(tree, 'build', 'install', 'standin-daemon', 'corvanthel'), uid: user.uid });
  if (firefoxAs) {
    assert.deepEqual(await firefoxAsk(example('extension-firefox'), 'use-2'), [{ ...chromiumReply, id: 'use-2' }]);
  }
}));

test('"Write an extension for it": the id command, the build tree\'s register and stand-in, the '
     + 'example in Chromium, and Firefox as examples/README.md has it', { timeout: 600000 }, async () => {
  const [, ...blocks] = blocksOf('README.md', '## Write an extension for it');
  // An id written out in the how-to is the one its command prints.
  for (const written of blocks.flat().join('\n').match(/\b[a-p]{32}\b/g) ?? []) assert.equal(written, id);

  const cases = [
    { blocks, browser: 'chromium', ask: chromiumAsk,
      extension: (words) => words.find((w) => w.startsWith('--load-extension='))?.slice(17) },
    ...(firefoxAs ? [{ blocks: blocksOf('examples/README.md', '## Firefox'), browser: 'firefox', ask: firefoxAsk,
                       extension: () => pickedIn('examples/README.md', '## Firefox') }] : []),
  ];
  for (const [n, { blocks: lines, browser, ask, extension }] of cases.entries()) {
    await inShell(async (shell) => {
      const browserLine = await follow(shell, lines, { ID: id });
      assert.ok(browserLine?.startsWith(browser), `the ${browser} how-to starts no ${browser}`);
      const loaded = extension(wordsOf(browserLine));
      assert.ok(loaded && fs.existsSync(path.join(loaded, 'manifest.json')), `${browserLine}: no extension to load`);
      await waitForSocket(place().socket, 30000);
      const [reply] = await ask(loaded, `ext-${n}`);
      assert.deepEqual({ ...reply, pid: undefined },
                       { hv: hostVersion, id: `ext-${n}`, ok: true, op: 'ping', pong: true, pid: undefined });
      assert.deepEqual(programOf(reply.pid), { exe: `${builtTree}/standin-daemon/corvanthel`, uid: user.uid });
      // The stand-in's log, on the shell's output: the request and the reply.
      const logged = shell.output().split('\n')
        .filter((l) => / pid \d+ (->|<-) /.test(l) && l.includes(`"ext-${n}"`));
      assert.deepEqual(logged.map((l) => / (->|<-) /.exec(l)[1]), ['->', '<-'], shell.output());
    });
  }
});

test('"Write or test a daemon": daemon.py answers the client through the relay, then the stand-in\'s '
     + 'script answers the example in Chromium: the chosen reply, "busy", "notrunning"',
     { timeout: 120000 }, () => inShell(async (shell) => {
  const [daemon, script] = blocksOf('README.md', '## Write or test a daemon');
  const said = [];
  await follow(shell, [daemon], {}, (line, run) => { said.push(run.output); return false; });
  const replies = said.join('').split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
  assert.deepEqual(replies, [{ hv: hostVersion, id: 1, ok: true, op: 'ping', pong: true }], said.join(''));

  await follow(shell, [script], {});
  await waitForSocket(place().socket, 30000);
  // The example as the Write-an-extension how-to registered it.
  assert.deepEqual(await chromiumAsk(example('extension-chromium'), 'd1', 'd2', 'd3'), [{ hv: hostVersion, ok: true, mine: 1 },
                             { hv: hostVersion, id: 'd2', ok: false, state: 'busy' },
                             { hv: hostVersion, id: 'd3', ok: false, state: 'notrunning' }]);
  // The log: each request the relay carried (the last one three times, a
  // try each close) and the one reply.
  const logged = (arrow) => shell.output().split('\n').map((l) => / pid \d+ (->|<-) (.*)$/.exec(l))
    .filter((m) => m?.[1] === arrow).map((m) => JSON.parse(m[2]));
  assert.deepEqual(logged('->').map((r) => r.id), ['d1', 'd2', 'd3', 'd3', 'd3'], shell.output());
  assert.deepEqual(logged('<-'), [{ ok: true, mine: 1 }], shell.output());
}));
