'use strict';
// toProperties and fromProperties: the typed form each plain value gets, that the engine
// accepts what they produce, and what they refuse.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { tandrel, openDb, int, str, float, bool, bytes } = require('./helpers');

const { toProperties, fromProperties } = tandrel;

// [name, plain value, typed value, plain value read back]
const CASES = [
  ['string', 'main', str('main'), 'main'],
  ['empty string', '', str(''), ''],
  ['boolean', false, bool(false), false],
  ['small integer', 42, int(42), 42],
  ['largest writable integer', 4294967295, int(4294967295), 4294967295],
  ['smallest writable integer', -2147483648, int(-2147483648), -2147483648],
  ['integer past the writable range', 4294967296, float(4294967296), 4294967296],
  ['negative integer past the writable range', -2147483649, float(-2147483649), -2147483649],
  ['fraction', 0.5, float(0.5), 0.5],
  ['bigint that fits', 7n, int(7), 7],
  ['Buffer', Buffer.from([0, 1, 255]), bytes([0, 1, 255]), Buffer.from([0, 1, 255])],
  ['Uint8Array', new Uint8Array([9, 8]), bytes([9, 8]), Buffer.from([9, 8])],
  ['ArrayBuffer', new Uint8Array([3]).buffer, bytes([3]), Buffer.from([3])],
  ['typed value kept as given', float(3), float(3), 3],
];

test('each plain value gets its typed form, and the engine stores it and gives it back', () => {
  const db = openDb();
  for (const [name, plain, typed, back] of CASES) {
    const properties = toProperties({ v: plain });
    assert.deepEqual(properties, { v: typed }, name);
    const id = db.addNode(['P'], properties);
    assert.deepEqual(fromProperties(db.getNode(id).properties), { v: back }, name);
  }
});

test('a whole object converts key by key; undefined keys are left out', () => {
  const blob = Buffer.from('hi');
  const typed = toProperties({ name: 'main', lines: 42, ratio: 0.5, ok: true, blob, gone: undefined });
  assert.deepEqual(typed, { name: str('main'), lines: int(42), ratio: float(0.5), ok: bool(true), blob: bytes([104, 105]) });
  assert.deepEqual(fromProperties(typed), { name: 'main', lines: 42, ratio: 0.5, ok: true, blob });
  // A float stored as NaN reads back as null, and stays null.
  assert.deepEqual(fromProperties({ x: float(null) }), { x: null });
});

test('values without a typed form are refused with the key and what it held', () => {
  const refused = [
    [null, /`v` holds null, which has no typed form/],
    [NaN, /`v` holds the number NaN/],
    [Infinity, /`v` holds the number Infinity/],
    [[1, 2], /`v` holds an array/],
    [{ a: 1 }, /`v` holds an object/],
    [new Date(0), /`v` holds a Date/],
    [new Int16Array(2), /`v` holds an Int16Array/],
    [() => 1, /`v` holds a function/],
    [Symbol('s'), /`v` holds a symbol/],
    [2n ** 40n, /`v` holds the bigint 1099511627776, outside the integers/],
    [{ type: 'Int', value: 1 }, /`v` holds an object/],
  ];
  for (const [value, message] of refused) {
    assert.throws(() => toProperties({ v: value }), (err) => err instanceof TypeError && err.code === 'InvalidArg' && message.test(err.message), String(message));
  }
  for (const notAnObject of [undefined, null, 'text', [1]]) {
    assert.throws(() => toProperties(notAnObject), /^TypeError: toProperties expects a plain object/);
    assert.throws(() => fromProperties(notAnObject), /^TypeError: fromProperties expects an object/);
  }
  assert.throws(() => fromProperties({ v: 5 }), /`v` is not a \{ type, value \} property value/);
});
