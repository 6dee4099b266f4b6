/// <reference types="node" />
import { EventEmitter } from 'node:events';

/** One JSON line of the program: always a `code`, and the keys that code carries. */
export interface Response {
  code: string;
  path?: string;
  timestamp?: string;
  error?: string;
  default?: boolean;
  [key: string]: string | number | boolean | null | undefined;
}

/** A second of the recording's sound (`levels`): RMS and peak in dBFS with one decimal, `null` for digital silence. */
export interface Level {
  /** What was measured: "output". */
  source: string;
  rms: number | null;
  peak: number | null;
  /** When the second ended, UTC. */
  timestamp: string;
}

/** A silence that started (`silent`, dated when it began) or ended (dated when the sound came back). */
export interface Silence {
  source: string;
  silent: boolean;
  timestamp: string;
}

/** How a run ended: the code of the response that ended it, or PROCESS_ENDED without one. */
export interface End {
  code: string;
  response: Response | null;
  exitCode: number | null;
  signal: NodeJS.Signals | null;
}

/** A failure: `code` is the program's code (or PROCESS_ENDED, or a spawn error's code such as ENOENT). */
export declare class RecorderError extends Error {
  code: string;
  /** The program's line that reported the failure, when there was one. */
  response: Response | null;
}

/** The client's code for a program that ended without a response (killed, crashed). */
export declare const PROCESS_ENDED: 'PROCESS_ENDED';

export interface RecordOptions {
  /** The directory of the recording; not empty. */
  directory: string;
  /** The base name of the file, without ".m4a"; by default the local date and time of the start. */
  filename?: string;
  /**
   * The default input too: `'mix'` sums it into the output's track, `'track'` puts it on a second
   * track of its own. Without it no microphone is ever recorded.
   */
  microphone?: 'mix' | 'track';
  /** The program to run; by default `system-audio-recorder` on PATH. */
  binary?: string;
  /** Record this output alone (a `name` that `listOutputs` gives), never another. */
  output?: string;
  /** Record only what these applications play, by name or program, ignoring case. */
  applications?: string[];
  /** Record the default output less what these applications play. */
  excludeApplications?: string[];
  /** Emit 'level' each second of audio recorded, and 'silence'. */
  levels?: boolean;
  /** Seconds below -60 dBFS before 'silence' (10 by default with `levels`); alone, 'silence' without 'level'. */
  silenceAfter?: number;
}

export interface MicrophoneChange {
  available: boolean;
  /** When the program said so, UTC, e.g. "2025-01-31T09:05:07Z". */
  timestamp: string;
}

export interface Recording extends EventEmitter {
  /** The file being written. */
  readonly path: string;
  /** When the recording started, UTC, e.g. "2025-01-31T09:05:07Z". */
  readonly timestamp: string;
  /** The program's process id. */
  readonly pid: number;
  /**
   * With `microphone`: whether there is an input to record, as the program last said (its part
   * of the file is silence while there is none); null without the option.
   */
  readonly microphoneAvailable: boolean | null;
  /** Resolves once the program has paused (at once if already paused). */
  pause(): Promise<void>;
  /** Resolves once the capture runs again (at once if not paused). */
  resume(): Promise<void>;
  /** Resolves with the RECORDING_STOPPED response once the file is finished. */
  stop(): Promise<Response>;
  on(event: 'end', listener: (end: End) => void): this;
  on(event: 'level', listener: (level: Level) => void): this;
  on(event: 'silence', listener: (silence: Silence) => void): this;
  once(event: 'end', listener: (end: End) => void): this;
  once(event: 'level', listener: (level: Level) => void): this;
  once(event: 'silence', listener: (silence: Silence) => void): this;
  off(event: 'end', listener: (end: End) => void): this;
  off(event: 'level', listener: (level: Level) => void): this;
  off(event: 'silence', listener: (silence: Silence) => void): this;
  addListener(event: 'end', listener: (end: End) => void): this;
  addListener(event: 'level', listener: (level: Level) => void): this;
  addListener(event: 'silence', listener: (silence: Silence) => void): this;
  removeListener(event: 'end', listener: (end: End) => void): this;
  removeListener(event: 'level', listener: (level: Level) => void): this;
  removeListener(event: 'silence', listener: (silence: Silence) => void): this;
  /** The input went away (MICROPHONE_UNAVAILABLE) or came (MICROPHONE_AVAILABLE); the recording goes on. */
  on(event: 'microphone', listener: (change: MicrophoneChange) => void): this;
  once(event: 'microphone', listener: (change: MicrophoneChange) => void): this;
  off(event: 'microphone', listener: (change: MicrophoneChange) => void): this;
  addListener(event: 'microphone', listener: (change: MicrophoneChange) => void): this;
  removeListener(event: 'microphone', listener: (change: MicrophoneChange) => void): this;
}

/** Starts a recording; resolves once it runs, rejects with a RecorderError otherwise. */
export declare function record(options: RecordOptions): Promise<Recording>;

/** Asks whether what the machine plays can be recorded. */
export declare function checkPermissions(options?: { binary?: string }): Promise<{ granted: boolean }>;

/** One output of the sound server, as `listOutputs` gives it. */
export interface Output {
  /** The server's name for it: what `record({ output })` takes. */
  name: string;
  /** Its human name, as a settings screen shows it. */
  description: string;
  /** Whether it is the server's default output. */
  default: boolean;
}

/** Lists the outputs that can be recorded; rejects with a RecorderError without a sound server. */
export declare function listOutputs(options?: { binary?: string }): Promise<Output[]>;
