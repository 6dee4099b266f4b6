// Records five seconds of what the machine plays, paused for one second after the first three,
// into DIRECTORY/example.m4a (four seconds of sound). Run: node example.mjs [DIRECTORY]
import { setTimeout as sleep } from 'node:timers/promises';
import { record } from 'system-audio-recorder';

const directory = process.argv[2] ?? '.';
try {
  const rec = await record({ directory, filename: 'example' });
  console.log(`recording into ${rec.path}`);
  await sleep(3000);
  await rec.pause();
  console.log('paused');
  await sleep(1000);
  await rec.resume();
  console.log('resumed');
  await sleep(1000);
  await rec.stop();
  console.log(`done: ${rec.path}`);
} catch (error) {
  if (error.code === 'ENOENT') {
    console.error('system-audio-recorder is not on PATH: install the program first (see README.md)');
  } else {
    console.error(`recording failed: ${error.message}`);
  }
  process.exitCode = 1;
}
