// Type declarations of the native module "addon".

/**
 * The synchronisation engine as the script side sees it. Create one, call `initialize` once,
 * then drive it with the sync-folder commands and the local file events. A failed argument
 * check throws a `TypeError` "<n>: Wrong arguments".
 */
export declare class VorelSync {
  constructor();

  /**
   * Stores the configuration, opens the log holder and starts the controller.
   * Positions 6 and 8 to 11 are not checked: numbers are coerced, flags taken by truthiness.
   */
  initialize(
    accountId: string,
    sessionId: string,
    dataFolder: string,
    markerFileName: string,
    fileServerHost: string,
    sessionServerHost: string,
    unused6: number,
    unused7: boolean,
    notifierPort: number,
    enterpriseId: number,
    useHttps: boolean,
    simpleTransfer: boolean,
  ): void;

  /** Wakes every running sync folder. */
  startSync(): void;
  /** Marks every sync folder as not syncing; the engines keep running. */
  stopSync(): void;

  /**
   * Starts a sync folder. `folderInfo` is the server folder in the server's JSON form,
   * `excludeList` a JSON array of decimal id strings.
   */
  addASync(
    syncId: number,
    local2Remote: boolean,
    folderInfo: string,
    localPath: string,
    excludeList: string,
    createTime: number,
  ): void;
  removeASync(syncId: number): void;
  startASync(syncId: number): void;
  stopASync(syncId: number): void;

  /** Local file events, with absolute paths. */
  createAnItem(path: string): void;
  removeAnItem(path: string): void;
  renameAnItem(oldPath: string, newPath: string): void;

  /** The heartbeat; 1 means the script side sees the network as connected. */
  touch(networkingState?: number): void;

  newVersion(path: string): void;
  /** The settings in the account database changed: reload them. */
  settingChanged(): void;

  /** Shell services; they print HELLO FROM CPP MODULE first and work before initialize. */
  notifyExplorer1(escapedPath: string, eventNumber: number, tag: string): void;
  setFileAttrReadOnly(path: string, readOnly: number): void;
  /** 1 when the file is locked (a missing file counts as locked), else 0. */
  fileIsLocked(path: string): 0 | 1;
}
