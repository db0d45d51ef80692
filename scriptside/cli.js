#!/usr/bin/env node
'use strict';
// The reference script side from the command line.

const fs = require('fs');
const os = require('os');
const path = require('path');
const tty = require('tty');
const { spawn } = require('child_process');
const { parseArgs } = require('util');
const { ScriptSide, UsageError, HOST_NODE_FLAGS } = require('./script_side');
const { AccountStore } = require('./account_store');
const { StatusDisplay } = require('./status_display');
const { ControlServer, findRunning, sendCommand } = require('./control');
const { fixed } = require('./network_view');
const { serverFolderInfo, accountSetup } = require('./double_control');

const USAGE = `usage: node scriptside/cli.js [--data DIR] COMMAND ...

  setup --account ID --session-server HOST --file-server HOST[:PORT] [--session SID|-]
        [--enterprise N] [--http] [--simple-transfer] [--marker NAME]
        [--cookies FILE] [--ca-file FILE]
                         store the account and the servers; FILE's cookies go to the file
                         server, the CA in --ca-file is trusted besides the system's
  setup --double CONTROL_URL [--account ID|NAME] [--http]
                         the same for an account of the service double, asked from it
  add LOCAL_PATH --server-info JSON|@FILE [--create] [--exclude ID,ID...]
                         bind LOCAL_PATH to the server folder that JSON describes (server form,
                         with "fileId"); with --create, make a folder named after LOCAL_PATH
                         inside that server folder and upload LOCAL_PATH into it
  add LOCAL_PATH --double CONTROL_URL [--server-id ID] [--create] [--exclude ...]
                         the same, with the folder's description asked from the service
                         double (default: the account's root folder)
  list                   the sync folders and their status
  start ID | stop ID | remove ID
  set KEY VALUE          change a setting (syncTimeInterval, replaceStrategy, ...)
  run [--port N] [--touch-interval SECONDS] [--network probe|0|1] [--engine-log FILE|-]
                         run in the foreground with a live status line; the engine's own
                         output goes to FILE (default DIR/log/engine.out; - keeps it here)

DIR defaults to $VOREL_DATA or ~/.vorelsync. While "run" is active, the other commands act on
the running instance.`;

const repoRoot = path.join(__dirname, '..');

// How "run" ends on its own: 0 after Ctrl-C, EXIT_ALERT after the engine's "exit" alert, 2 for
// usage errors; every other code comes from the engine, which names the place that could not go
// on (a parent sees only the low 8 bits: 2000 arrives as 208, -1 as 255).
const EXIT_ALERT = 60;
const ENGINE_EXITS = [
  [[208], 'the heartbeat watchdog (no heartbeat accepted for 20 seconds: the session did not come online while the server was reachable)'],
  [[7], 'the trash folder in the data folder could not be made'],
  [[8], 'the server did not create a new sync folder'],
  [[3, 4, 5, 20, 101], 'a database connection or transaction'],
  [[21, 22, 23, 24, 27, 28], 'the schema of a folder database'],
  [[29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41], 'a statement on a folder database'],
  [[45, 46, 47, 48, 49], 'reading the settings of the account database'],
  [[6], 'writing a folder record as JSON'],
  [[9, 13, 14, 16, 255], 'a transfer handle that could not be made'],
  [[43], 'the trash folder of a sync folder'],
  [[50], 'the log folder in the data folder could not be made'],
];

function explainExit(code) {
  if (code === 0 || code === 2 || code === null) return null;
  if (code === EXIT_ALERT) return 'stopped after the engine asked the client to exit';
  const hit = ENGINE_EXITS.find(([codes]) => codes.includes(code));
  return `the engine ended the process with exit code ${code}${hit ? `: ${hit[1]}` : ''}`;
}

function loadModule() {
  let addon;
  try {
    addon = require(repoRoot);
  } catch (err) {
    throw new UsageError(`the module cannot be loaded (${err.message.split('\n')[0]}); build it with "npm run build"`);
  }
  return new addon.VorelSync();
}

function storedAccountId(dataFolder) {
  const store = new AccountStore(dataFolder);
  try {
    const id = store.getUserId();
    if (id === undefined) throw new UsageError('no account configured: run setup first');
    return id;
  } finally {
    store.close();
  }
}

// A secret given as "-" is read from standard input rather than shown in the process list.
function readStdinLine() {
  return fs.readFileSync(0, 'utf8').split('\n')[0].trim();
}

function readInfo(arg) {
  if (arg === undefined) throw new UsageError('--server-info is required');
  return arg.startsWith('@') ? fs.readFileSync(arg.slice(1), 'utf8') : arg;
}

function printFolders(folders, out) {
  const state = { 0: 'running', 1: 'stopped', 2: 'removed on server' };
  if (!folders.length) return out.write('no sync folders\n');
  for (const f of folders) {
    const pending = f.fileId === '0' ? ', server folder not yet created' : '';
    out.write(`${f.id}\t${state[f.status] || `status ${f.status}`}${pending}\t${f.name}\t${f.localPath}\tserver id ${f.fileId}`);
    if (f.excludeIds.length) out.write(`\texcluding ${f.excludeIds.join(',')}`);
    if (f.live) out.write(`\n\t${f.live.text.trim()}${f.live.failed ? ` (failed ${f.live.failed})` : ''}`);
    out.write('\n');
  }
}

// Commands that change sync folders, the same for an offline store and a running instance.
function folderCommands(side) {
  return {
    add: (a) => side.addFolder(a),
    list: () => side.listFolders(),
    live: () => side.liveView(),
    start: ({ id }) => side.startFolder(id),
    stop: ({ id }) => side.stopFolder(id),
    remove: ({ id }) => side.removeFolder(id),
    set: ({ key, value }) => side.setSetting(key, value),
  };
}

function idArg(positionals) {
  const id = Number(positionals[1]);
  if (!Number.isInteger(id)) throw new UsageError('a sync-folder id is required');
  return { id };
}

async function runForeground(dataFolder, values) {
  const network = values.network || 'probe';
  if (!['probe', '0', '1'].includes(network)) throw new UsageError('--network is probe, 0 or 1');
  // The module ends the process when no heartbeat was accepted for 20 seconds.
  const interval = Number(values['touch-interval'] || 5);
  if (!(interval >= 0.1 && interval <= 15)) throw new UsageError('--touch-interval is 0.1 to 15 seconds');
  const port = Number(values.port || 0);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new UsageError('--port is a port number');
  // The engine writes its diagnostics to standard output and error; keep them apart from the
  // status line by running in a child whose stdout and stderr go to the log file, and showing
  // the status on the terminal through a third descriptor.
  const engineLog = values['engine-log'] ?? path.join(dataFolder, 'log', 'engine.out');
  if (engineLog !== '-' && !process.env.VOREL_SCRIPTSIDE_DISPLAY_FD) {
    fs.mkdirSync(path.dirname(path.resolve(engineLog)), { recursive: true });
    const fd = fs.openSync(engineLog, 'a');
    process.stdout.write(`engine output: ${path.resolve(engineLog)}\n`);
    // The IPC channel tells the child when this process is gone, whatever ended it.
    const child = spawn(process.execPath, [...HOST_NODE_FLAGS, ...process.argv.slice(1)], {
      stdio: ['inherit', fd, fd, 1, 'ipc'],
      env: { ...process.env, VOREL_SCRIPTSIDE_DISPLAY_FD: '3' },
    });
    for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
    return new Promise((resolve) => child.on('exit', (code, sig) => {
      // Ctrl-C and SIGTERM reach the child from here; any other signal ended it abruptly.
      const why = sig ? (['SIGINT', 'SIGTERM'].includes(sig) ? null : `the engine process ended by signal ${sig}`)
        : explainExit(code);
      if (why) process.stderr.write(`${why} (details in ${path.resolve(engineLog)})\n`);
      resolve(sig ? 1 : code);
    }));
  }
  const fdNum = Number(process.env.VOREL_SCRIPTSIDE_DISPLAY_FD || 1);
  const out = fdNum === 1 ? process.stdout
    : tty.isatty(fdNum) ? new tty.WriteStream(fdNum) : fs.createWriteStream(null, { fd: fdNum });

  const side = new ScriptSide({
    dataFolder,
    createModule: loadModule,
    touchIntervalMs: interval * 1000,
    networkView: network === 'probe' ? undefined : fixed(Number(network)),
    notifierPort: port,
  });
  const display = new StatusDisplay(side, out);
  const control = new ControlServer(dataFolder, folderCommands(side));
  let finish;
  const done = new Promise((resolve) => { finish = resolve; });
  side.on('exitRequested', () => finish(EXIT_ALERT));
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => finish(0));
  if (process.channel) {
    // Run by the outer process above: end with it, also when it was killed outright.
    process.channel.unref();
    process.on('disconnect', () => finish(0));
  }
  // From the start, so that the first statuses (the scan of a small folder is over at once)
  // show too.
  display.start();
  const listening = await side.start();
  await control.listen();
  display.print(`script side running: notifications on 127.0.0.1:${listening}, ${side.watchers.size} folder(s) watched; Ctrl-C ends`);
  const code = await done;
  out.write('\n');
  await control.close();
  await side.close();
  return code;
}

async function main(argv) {
  const { values, positionals } = parseArgs({
    args: argv,
    allowPositionals: true,
    options: {
      data: { type: 'string' },
      account: { type: 'string' }, session: { type: 'string' }, enterprise: { type: 'string' },
      'file-server': { type: 'string' }, 'session-server': { type: 'string' },
      http: { type: 'boolean' }, 'simple-transfer': { type: 'boolean' }, marker: { type: 'string' },
      cookies: { type: 'string' }, 'ca-file': { type: 'string' },
      'server-info': { type: 'string' }, create: { type: 'boolean' }, exclude: { type: 'string' },
      double: { type: 'string' }, 'server-id': { type: 'string' },
      port: { type: 'string' }, 'touch-interval': { type: 'string' }, network: { type: 'string' },
      'engine-log': { type: 'string' }, help: { type: 'boolean', short: 'h' },
    },
  });
  const cmd = positionals[0];
  if (values.help || !cmd) {
    process.stdout.write(`${USAGE}\n`);
    return cmd || values.help ? 0 : 2;
  }
  const dataFolder = path.resolve(values.data || process.env.VOREL_DATA || path.join(os.homedir(), '.vorelsync'));
  fs.mkdirSync(dataFolder, { recursive: true, mode: 0o700 });

  if (cmd === 'run') {
    if (findRunning(dataFolder)) throw new UsageError(`a script side already runs for ${dataFolder}`);
    return runForeground(dataFolder, values);
  }

  let args;
  switch (cmd) {
    case 'setup': break;
    case 'add':
      if (!positionals[1]) throw new UsageError('add needs a local path');
      if (values.double !== undefined && values['server-info'] !== undefined) throw new UsageError('--double or --server-info, not both');
      args = {
        localPath: path.resolve(positionals[1]),
        serverInfo: values.double !== undefined
          ? await serverFolderInfo(values.double, storedAccountId(dataFolder), values['server-id'])
          : readInfo(values['server-info']),
        create: Boolean(values.create),
        excludeIds: values.exclude ? values.exclude.split(',').map((s) => s.trim()).filter(Boolean) : [],
      };
      break;
    case 'list': args = {}; break;
    case 'start': case 'stop': case 'remove': args = idArg(positionals); break;
    case 'set':
      if (positionals.length !== 3) throw new UsageError('set needs KEY VALUE');
      args = { key: positionals[1], value: positionals[2] };
      break;
    default: throw new UsageError(`unknown command ${cmd}`);
  }

  const running = findRunning(dataFolder);
  if (running && cmd !== 'setup') {
    const result = await sendCommand(running, cmd, args);
    report(cmd, result, args);
    return 0;
  }
  const side = new ScriptSide({ dataFolder });
  try {
    if (cmd === 'setup' && values.double !== undefined) {
      side.configure(await accountSetup(values.double, values.account, { https: !values.http }));
    } else if (cmd === 'setup') {
      side.configure({
        accountId: values.account, sessionId: values.session === '-' ? readStdinLine() : values.session,
        enterpriseId: values.enterprise,
        fileServerHost: values['file-server'], sessionServerHost: values['session-server'],
        useHttps: values['file-server'] !== undefined || values.http ? !values.http : undefined,
        simpleTransfer: values['simple-transfer'] || undefined,
        markerFileName: values.marker,
        cookies: values.cookies === undefined ? undefined : fs.readFileSync(values.cookies, 'utf8'),
        caFile: values['ca-file'],
      });
    }
    if (cmd === 'setup') {
      const a = side.account();
      process.stdout.write(`account ${a.accountId}, session server ${a.sessionServerHost}, file server ` +
        `${a.useHttps ? 'https' : 'http'}://${a.fileServerHost}, data in ${dataFolder}\n`);
      if (running) process.stdout.write('the running script side uses the new values after a restart\n');
      return 0;
    }
    report(cmd, await folderCommands(side)[cmd](args), args);
    return 0;
  } finally {
    await side.close();
  }
}

function report(cmd, result, args) {
  if (cmd === 'list') printFolders(result, process.stdout);
  else if (cmd === 'add') process.stdout.write(`sync folder ${result} added\n`);
  else if (cmd === 'set') process.stdout.write(`${args.key} = ${args.value}\n`);
  else process.stdout.write(`sync folder ${args.id}: ${cmd} done\n`);
}

if (require.main === module) {
  main(process.argv.slice(2)).then((code) => process.exit(code), (err) => {
    const usage = err instanceof UsageError || err.code === 'ERR_PARSE_ARGS_UNKNOWN_OPTION';
    process.stderr.write(`${usage ? '' : 'error: '}${err.message}\n`);
    // Where an unexpected failure came from, for its report.
    if (!usage && err.stack) process.stderr.write(`${err.stack.split('\n').slice(1).join('\n')}\n`);
    process.exit(2);
  });
}

module.exports = { main };
