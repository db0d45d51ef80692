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

class StatusDisplay {
  constructor(side, out, { live = Boolean(out.isTTY) } = {}) {
    this.side = side;
    this.out = out;
    this.live = live;
    this._line = '';
    side.on('status', () => this.render());
    side.on('alert', (a) => this.print(this.alertLine(a)));
    side.on('errorReport', ({ err }) => this.print(`错误: ${err}${ERROR_TEXTS[err] ? ` — ${ERROR_TEXTS[err]}` : ''}`));
    side.on('malformed', ({ url, reason }) => this.print(`(ignored a malformed notification: ${reason}${url ? ` ${url}` : ''})`));
    side.on('warning', (w) => this.print(`warning: ${w}`));
  }

  alertLine({ text, action, taskId, folder }) {
    const where = folder ? `[${folder.id} ${folder.name}] ` : taskId >= 0 ? `[${taskId}] ` : '';
    return `提示: ${where}${text}${ACTION_NOTES[action] || (action ? ` (${action})` : '')}`;
  }

  statusLine() {
    const names = new Map(this.side.store.listFolders().map((f) => [f.id, f.name]));
    const parts = [];
    for (const [id, s] of [...this.side.statuses].sort((a, b) => a[0] - b[0])) {
      const failed = s.failed ? `，失败 ${s.failed} 项` : '';
      parts.push(`[${id} ${names.get(id) || '?'}] ${s.text.trim()}${failed}`);
    }
    return parts.length ? parts.join(' | ') : '等待同步状态...';
  }

  render() {
    const line = this.statusLine();
    if (this.live) {
      const width = this.out.columns || 120;
      this.out.write(`\r\x1b[2K${[...line].slice(0, width - 1).join('')}`);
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

module.exports = { StatusDisplay, ERROR_TEXTS };
