'use strict';
// Shows what the engine reports: one live status line for all sync folders (rewritten in
// place on a terminal, printed when it changes elsewhere), and alerts and errors on lines of
// their own above it.

const ERROR_TEXTS = {
  CANT_CREATE_FOLDER: '没有在此处新建文件夹的权限',
  CANT_UPLOAD: '没有在此处上传文件的权限',
  CANT_DELETE: '没有删除该项目的权限',
  CANT_RENAME: '没有重命名该项目的权限',
  CANT_NEWVERSION: '没有上传该文件新版本的权限',
};

const ACTION_NOTES = {
  stop: '（同步已暂停）',
  exit: '（同步程序将退出）',
  delete: '（该同步文件夹已停止）',
  syncUpReady: '（服务器上的同步文件夹已建立）',
};

// Terminal columns taken by a character: the CJK ranges take two.
const WIDE = /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6]/u;

function fitColumns(text, columns) {
  let used = 0;
  let out = '';
  for (const ch of text) {
    const w = WIDE.test(ch) ? 2 : 1;
    if (used + w > columns) break;
    used += w;
    out += ch;
  }
  return out;
}

// The engine's texts carry the bytes of what is being transferred ("待上传文件:2个    1.5M / 4.0M");
// a bar over all of them shows the progress at a glance. null when nothing is transferred.
const PROGRESS = /(\d+(?:\.\d+)?)M \/ (\d+(?:\.\d+)?)M/g;
const BAR_CELLS = 12;

function progressBar(texts) {
  let done = 0;
  let total = 0;
  for (const t of texts) {
    for (const m of t.matchAll(PROGRESS)) {
      done += Math.min(Number(m[1]), Number(m[2]));
      total += Number(m[2]);
    }
  }
  if (!(total > 0)) return null;
  const share = done / total;
  const full = Math.round(share * BAR_CELLS);
  return `${'█'.repeat(full)}${'░'.repeat(BAR_CELLS - full)} ${Math.floor(share * 100)}%`;
}

class StatusDisplay {
  // The status line shows from start(); alerts and errors show at once.
  constructor(side, out, { live = Boolean(out.isTTY) } = {}) {
    this.side = side;
    this.out = out;
    this.live = live;
    this._line = '';
    this._network = undefined;
    this._started = false;
    this._names = new Map();
    side.on('status', () => this.render());
    side.on('touched', (state) => {
      if (state === this._network) return;
      this._network = state;
      this.render();
    });
    side.on('alert', (a) => this.print(this.alertLine(a)));
    side.on('errorReport', ({ err }) => this.print(`错误: ${err}${ERROR_TEXTS[err] ? ` — ${ERROR_TEXTS[err]}` : ''}`));
    side.on('malformed', ({ url, reason }) => this.print(`(ignored a malformed notification: ${reason}${url ? ` ${url}` : ''})`));
    side.on('warning', (w) => this.print(`warning: ${w}`));
  }

  alertLine({ text, action, taskId, folder }) {
    const where = folder ? `[${folder.id} ${folder.name}] ` : taskId >= 0 ? `[${taskId}] ` : '';
    return `提示: ${where}${text}${ACTION_NOTES[action] || (action ? ` (${action})` : '')}`;
  }

  // The names of the sync folders: those the script side keeps, else read from the account
  // database only when a status names a folder not seen yet. The engine uses that database
  // file through a SQLite library of its own in this same process, and the two take no locks
  // against each other there.
  folderNames() {
    const kept = this.side.names;
    if (kept instanceof Map && [...this.side.statuses.keys()].every((id) => kept.has(id))) return kept;
    if ([...this.side.statuses.keys()].some((id) => !this._names.has(id))) {
      this._names = new Map(this.side.store.listFolders().map((f) => [f.id, f.name]));
    }
    return this._names;
  }

  statusLine() {
    const names = this.folderNames();
    const parts = [];
    for (const [id, s] of [...this.side.statuses].sort((a, b) => a[0] - b[0])) {
      const failed = s.failed ? `，失败 ${s.failed} 项` : '';
      parts.push(`[${id} ${names.get(id) || '?'}] ${s.text.trim()}${failed}`);
    }
    const bar = progressBar([...this.side.statuses.values()].map((st) => st.text));
    if (bar) parts.push(bar);
    const line = parts.length ? parts.join(' | ') : '等待同步状态...';
    if (this._network === undefined) return line;
    return `${line} · ${this._network === 1 ? '服务器可达' : '服务器不可达'}`;
  }

  start() {
    this._started = true;
    this.render();
  }

  render() {
    if (!this._started) return;
    const line = this.statusLine();
    if (this.live) {
      const width = this.out.columns || 120;
      this.out.write(`\r\x1b[2K${fitColumns(line, width - 1)}`);
    } else if (line !== this._line) {
      this.out.write(`${line}\n`);
    }
    this._line = line;
  }

  print(text) {
    if (this.live) this.out.write('\r\x1b[2K');
    this.out.write(`${text}\n`);
    if (this.live && this._line) this.render();
  }
}

module.exports = { StatusDisplay, ERROR_TEXTS, fitColumns, progressBar };
