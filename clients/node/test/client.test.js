'use strict';
// The client against the real program and a private sound server.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');

const { record, checkPermissions, listOutputs, RecorderError } = require('system-audio-recorder');
const {
  PROGRAM,
  NOWHERE,
  SoundServer,
  withEnv,
  scratchDir,
  topLevelBoxes,
  duration,
  processGone,
  waitFor,
} = require('./support.js');

const STAMP = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/;
const TIMEOUT = 30000;

let server;
let out;
before(() => {
  server = new SoundServer('pulse');
  process.env.PULSE_SERVER = server.pulseServer;
  out = scratchDir();
});
after(() => {
  server.stop();
  fs.rmSync(out, { recursive: true, force: true });
});

describe('a recording', () => {
  test('queued requests are sent one at a time and answered in order', { timeout: TIMEOUT }, async () => {
    const rec = await record({ directory: out, filename: 'queued', binary: PROGRAM });
    assert.equal(rec.path, path.join(out, 'queued.m4a'));
    assert.match(rec.timestamp, STAMP);
    const ended = once(rec, 'end');

    // Sent at once, these would reach the program merged and reordered (SIGINT first).
    const answered = [];
    const requests = ['pause', 'pause', 'resume', 'resume', 'pause', 'stop'].map((kind) =>
      rec[kind]().then((value) => {
        answered.push(kind);
        return value;
      }),
    );
    const results = await Promise.all(requests);
    assert.deepEqual(answered, ['pause', 'pause', 'resume', 'resume', 'pause', 'stop']);
    assert.equal(results[5].code, 'RECORDING_STOPPED');
    assert.match(results[5].timestamp, STAMP);

    const [end] = await ended;
    assert.deepEqual(end, { code: 'RECORDING_STOPPED', response: results[5], exitCode: 0, signal: null });
    assert.deepEqual(await rec.stop(), results[5], 'a second stop gives the same answer');
    await assert.rejects(rec.pause(), { code: 'RECORDING_STOPPED' });
    assert.ok(fs.statSync(rec.path).size > 0);
  });

  test(
    "'end' reports a failure nobody asked about, and later requests fail with it",
    { timeout: TIMEOUT },
    async () => {
      const own = new SoundServer('pulse');
      try {
        const rec = withEnv({ PULSE_SERVER: own.pulseServer }, () =>
          record({ directory: out, filename: 'server-gone', binary: PROGRAM }),
        );
        const started = await rec;
        const ended = once(started, 'end');
        own.kill();
        const [end] = await ended;
        assert.equal(end.code, 'STREAM_ERROR');
        assert.equal(end.exitCode, 0);
        for (const request of ['pause', 'stop']) {
          await assert.rejects(
            started[request](),
            (error) => error instanceof RecorderError && error.code === 'STREAM_ERROR',
          );
        }
      } finally {
        own.stop();
      }
    },
  );

  test("emits 'level' and 'silence' while the run goes on", { timeout: TIMEOUT }, async () => {
    // Nothing plays: digital silence from the first second.
    const rec = await record({ directory: out, filename: 'levels', binary: PROGRAM, levels: true, silenceAfter: 1 });
    const levels = [];
    rec.on('level', (level) => levels.push(level));
    const [silence] = await once(rec, 'silence');
    assert.deepEqual(silence, { source: 'output', silent: true, timestamp: silence.timestamp });
    // Since the first frame recorded, a moment after the start (a second boundary may lie between).
    const since = Date.parse(silence.timestamp) - Date.parse(rec.timestamp);
    assert.ok(since >= 0 && since <= 1000, `${rec.timestamp} ${silence.timestamp}`);
    await waitFor(() => levels.length >= 2, 'two levels');
    for (const level of levels) {
      assert.deepEqual(Object.keys(level).sort(), ['peak', 'rms', 'source', 'timestamp']);
      assert.equal(level.rms, null);
      assert.equal(level.peak, null);
      assert.match(level.timestamp, STAMP);
    }
    assert.equal((await rec.stop()).code, 'RECORDING_STOPPED');
  });

  test('with the microphone, its lines are events and the recording goes on', { timeout: TIMEOUT }, async () => {
    const rec = await record({ directory: out, filename: 'microphone', microphone: 'track', binary: PROGRAM });
    // The private server has no input: the program says so right after the start.
    const [change] = await once(rec, 'microphone');
    assert.equal(change.available, false);
    assert.match(change.timestamp, STAMP);
    assert.equal(rec.microphoneAvailable, false);
    await rec.pause();
    await rec.resume();
    const stopped = await rec.stop();
    assert.equal(stopped.code, 'RECORDING_STOPPED');
  });

  test('ends cleanly when its host process goes away', { timeout: TIMEOUT }, async () => {
    const script = `
      const { record } = require(${JSON.stringify(require.resolve('system-audio-recorder'))});
      record({ directory: ${JSON.stringify(out)}, filename: 'host-gone', binary: ${JSON.stringify(PROGRAM)} })
        .then((rec) => process.stdout.write(JSON.stringify({ pid: rec.pid, path: rec.path }) + '\\n'));`;
    const host = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
    const [line] = await once(host.stdout, 'data');
    const { pid, path: file } = JSON.parse(line);
    // Some audio in the file first: a recording without any stays in its fragmented form.
    await waitFor(() => topLevelBoxes(file).includes('moof'), 'a first fragment written');
    host.kill('SIGKILL');
    await waitFor(() => processGone(pid), 'the recorder ends after its host');
    // Finished: no fragments left, the index after the audio.
    const boxes = topLevelBoxes(file).filter((box) => box !== 'free');
    assert.ok(!boxes.includes('moof') && boxes.includes('mdat') && boxes.at(-1) === 'moov', boxes.join(' '));
    assert.ok(duration(file) > 0);
  });
});

describe('failures reject with the code', () => {
  const cases = [
    {
      name: 'a missing directory',
      options: () => ({ directory: path.join(out, 'missing') }),
      code: 'AUDIO_FILE_CREATION_FAILED',
    },
    { name: 'no sound server', env: { PULSE_SERVER: NOWHERE }, code: 'NO_DISPLAY_FOUND' },
    { name: 'no directory', options: () => ({ directory: undefined }), code: 'NO_PATH_SPECIFIED' },
    { name: 'an output that no output has', options: () => ({ output: 'headset' }), code: 'OUTPUT_NOT_FOUND' },
    { name: 'an empty output name', options: () => ({ output: '' }), code: 'INVALID_ARGUMENTS' },
    {
      name: 'applications beside an output',
      options: () => ({ output: 'out', applications: ['Call'] }),
      code: 'INVALID_ARGUMENTS',
    },
    {
      name: 'a microphone neither mixed nor on a track',
      options: () => ({ microphone: 'both' }),
      code: 'INVALID_ARGUMENTS',
    },
    { name: 'a missing program', options: () => ({ binary: '/nonexistent/system-audio-recorder' }), code: 'ENOENT' },
    { name: 'a program that says nothing', options: () => ({ binary: '/bin/true' }), code: 'PROCESS_ENDED' },
    { name: 'a silence of no length', options: () => ({ silenceAfter: 0 }), code: 'INVALID_ARGUMENTS' },
  ];
  for (const { name, options = () => ({}), env = {}, code } of cases) {
    test(name, { timeout: TIMEOUT }, async () => {
      const promise = withEnv(env, () => record({ directory: out, binary: PROGRAM, ...options() }));
      await assert.rejects(promise, (error) => {
        assert.ok(error instanceof Error);
        assert.equal(error.code, code, error.message);
        return true;
      });
    });
  }

  test('an empty directory, before the program starts', { timeout: TIMEOUT }, async () => {
    // A program that would be started fails otherwise (ENOENT).
    const promise = record({ directory: '', binary: '/nonexistent/system-audio-recorder' });
    await assert.rejects(promise, (error) => {
      assert.ok(error instanceof TypeError, error.message);
      assert.match(error.message, /directory must not be empty/);
      return true;
    });
  });

  test('options of the wrong type, before the program starts', { timeout: TIMEOUT }, async () => {
    const binary = '/nonexistent/system-audio-recorder';
    for (const options of [{ levels: 'yes' }, { silenceAfter: '2' }, { silenceAfter: Infinity }]) {
      await assert.rejects(record({ directory: out, binary, ...options }), TypeError, JSON.stringify(options));
    }
  });

  test('a failure carries the reason the program gave', { timeout: TIMEOUT }, async () => {
    const directory = path.join(out, 'missing');
    const error = await record({ directory, filename: 'x', binary: PROGRAM }).catch((e) => e);
    assert.equal(error.response.path, path.join(directory, 'x.m4a'));
    assert.ok(error.response.error);
    assert.equal(error.message, `AUDIO_FILE_CREATION_FAILED: ${error.response.error}`);
  });
});

describe('checkPermissions', () => {
  test('granted with a sound server, found on PATH by default', { timeout: TIMEOUT }, async () => {
    const env = { PATH: `${path.dirname(PROGRAM)}:${process.env.PATH}` };
    assert.deepEqual(await withEnv(env, () => checkPermissions()), { granted: true });
  });

  test('denied without one', { timeout: TIMEOUT }, async () => {
    const answer = withEnv({ PULSE_SERVER: NOWHERE }, () => checkPermissions({ binary: PROGRAM }));
    assert.deepEqual(await answer, { granted: false });
  });
});

describe('the sources', () => {
  test('an output listOutputs gives is recorded', { timeout: TIMEOUT }, async () => {
    const [first] = await listOutputs({ binary: PROGRAM });
    const rec = await record({ directory: out, filename: 'one-output', binary: PROGRAM, output: first.name });
    await waitFor(() => topLevelBoxes(rec.path).includes('moof'), 'a first fragment written');
    assert.equal((await rec.stop()).code, 'RECORDING_STOPPED');
  });

  test('options of the wrong type fail before the program starts', { timeout: TIMEOUT }, async () => {
    const binary = '/nonexistent/system-audio-recorder';
    await assert.rejects(record({ directory: out, binary, output: 3 }), TypeError);
    await assert.rejects(record({ directory: out, binary, applications: 'Call' }), TypeError);
    await assert.rejects(record({ directory: out, binary, excludeApplications: [1] }), TypeError);
  });
});

describe('listOutputs', () => {
  test("lists the server's outputs with its default", { timeout: TIMEOUT }, async () => {
    const outputs = await listOutputs({ binary: PROGRAM });
    assert.deepEqual(outputs, [{ name: 'out', description: 'Null Output', default: true }]);
  });

  test('rejects with the code without a sound server', { timeout: TIMEOUT }, async () => {
    const listing = withEnv({ PULSE_SERVER: NOWHERE }, () => listOutputs({ binary: PROGRAM }));
    await assert.rejects(listing, (error) => error instanceof RecorderError && error.code === 'NO_DISPLAY_FOUND');
  });
});

describe('the example', () => {
  const example = path.join(__dirname, '..', 'example.mjs');
  async function run(env) {
    const child = spawn(process.execPath, [example, out], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const [exitCode] = await once(child, 'close');
    return { exitCode, stdout, stderr };
  }

  test('records four seconds with a pause', { timeout: TIMEOUT }, async () => {
    const file = path.join(out, 'example.m4a');
    const { exitCode, stdout, stderr } = await run({ PATH: `${path.dirname(PROGRAM)}:${process.env.PATH}` });
    assert.equal(stderr, '');
    assert.equal(exitCode, 0);
    assert.equal(stdout, `recording into ${file}\npaused\nresumed\ndone: ${file}\n`);
    // Three seconds, a paused one left out, then one more.
    assert.ok(Math.abs(duration(file) - 4) < 0.4, `${duration(file)} s`);
  });

  test('says in one line that the program is missing', { timeout: TIMEOUT }, async () => {
    const { exitCode, stdout, stderr } = await run({ PATH: '/nonexistent' });
    assert.equal(exitCode, 1);
    assert.equal(stdout, '');
    assert.match(stderr, /^system-audio-recorder is not on PATH: [^\n]+\n$/);
  });
});
