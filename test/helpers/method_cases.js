'use strict';
// The module's methods and the argument checks they make, shared by the Linux tests
// (test/addon) and those of the Windows build under wine (test/win).

const METHODS = [
  'initialize', 'startSync', 'stopSync', 'addASync', 'removeASync', 'startASync', 'stopASync',
  'createAnItem', 'removeAnItem', 'renameAnItem', 'touch', 'newVersion', 'settingChanged',
  'notifyExplorer1', 'setFileAttrReadOnly', 'fileIsLocked',
];

const S = 'x';
// [method, arguments, expected message]: the first failing check wins.
const REFUSED = [
  ['initialize', [], '0: Wrong arguments'],
  ['initialize', [1, S, S, S, S, S, 0, true], '0: Wrong arguments'],
  ['initialize', [new String('1'), S, S, S, S, S, 0, true], '0: Wrong arguments'],
  ['initialize', [S, S, S, S, S, 5, 0, true], '5: Wrong arguments'],
  ['initialize', [S, S, S, S, null, S, 0, true], '4: Wrong arguments'],
  ['initialize', [S, 2, 3, 4, 5, 6, 7, 8], '1: Wrong arguments'],
  ['initialize', [S, S, S, S, S, S, 0, 1], '6: Wrong arguments'],
  ['initialize', [S, S, S, S, S, S, 'anything', 'true'], '6: Wrong arguments'],
  ['initialize', [S, S, S, S, S, S], '6: Wrong arguments'],
  ['addASync', ['1', true, S, S, S, 5], '0: Wrong arguments'],
  ['addASync', [1, 1, S, S, S, 5], '1: Wrong arguments'],
  ['addASync', [1, true, {}, S, S, 5], '2: Wrong arguments'],
  ['addASync', [1, true, S, new String('/p'), S, 5], '3: Wrong arguments'],
  ['addASync', [1, true, S, S, 7, 5], '4: Wrong arguments'],
  ['addASync', [new Number(1), true, S, S, S, 5], '0: Wrong arguments'],
  ['addASync', [1, true, S, S, S, '5'], '5: Wrong arguments'],
  ['addASync', [1, true, S, S, S], '5: Wrong arguments'],
  ['removeASync', ['1'], '0: Wrong arguments'],
  ['startASync', [], '0: Wrong arguments'],
  ['stopASync', [true], '0: Wrong arguments'],
  ['createAnItem', [1], '0: Wrong arguments'],
  ['removeAnItem', [], '0: Wrong arguments'],
  ['newVersion', [new String('/a')], '0: Wrong arguments'],
  ['renameAnItem', ['/a'], '1: Wrong arguments'],
  ['renameAnItem', [1, '/b'], '0: Wrong arguments'],
  ['renameAnItem', ['/a', new String('/b')], '1: Wrong arguments'],
  ['notifyExplorer1', [1, 1, S], '0: Wrong arguments'],
  ['notifyExplorer1', [S, '1', S], '1: Wrong arguments'],
  ['notifyExplorer1', [S, 1, 1], '2: Wrong arguments'],
  ['setFileAttrReadOnly', [S, true], '1: Wrong arguments'],
  ['setFileAttrReadOnly', [null, 1], '0: Wrong arguments'],
  ['fileIsLocked', [], '0: Wrong arguments'],
  ['fileIsLocked', [new String('/x')], '0: Wrong arguments'],
];

module.exports = { METHODS, REFUSED };
