'use strict';
// Plain JavaScript values to and from the typed { type, value } form that properties take.

// The range of whole numbers that a property of type "int" accepts when written.
const INT_MIN = -2147483648;
const INT_MAX = 4294967295;
const TYPE_NAMES = new Set(['int', 'float', 'bool', 'string', 'bytes']);

function refuse(message) {
  const error = new TypeError(message);
  error.code = 'InvalidArg';
  return error;
}

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'object') {
    const name = Object.getPrototypeOf(value) === Object.prototype ? '' : value.constructor && value.constructor.name;
    if (!name) return 'an object';
    return `${/^[AEIOU]/.test(name) ? 'an' : 'a'} ${name}`;
  }
  if (typeof value === 'number' || typeof value === 'bigint') return `the ${typeof value} ${String(value)}`;
  return `a ${typeof value}`;
}

// An object that already is a typed value: exactly the keys `type` and `value`, a known type.
function isTypedValue(value) {
  if (Object.getPrototypeOf(value) !== Object.prototype) return false;
  const keys = Object.keys(value);
  return keys.length === 2 && 'type' in value && 'value' in value && TYPE_NAMES.has(value.type);
}

function typedValue(key, value) {
  switch (typeof value) {
    case 'string':
      return { type: 'string', value };
    case 'boolean':
      return { type: 'bool', value };
    case 'number':
      if (!Number.isFinite(value)) break;
      if (Number.isInteger(value) && value >= INT_MIN && value <= INT_MAX) {
        return { type: 'int', value };
      }
      return { type: 'float', value };
    case 'bigint':
      if (value >= BigInt(INT_MIN) && value <= BigInt(INT_MAX)) return { type: 'int', value: Number(value) };
      throw refuse(
        `Property \`${key}\` holds the bigint ${value}, outside the integers a property can be written with ` +
          `(${INT_MIN} to ${INT_MAX})`,
      );
    case 'object':
      if (value === null) break;
      if (value instanceof Uint8Array) return { type: 'bytes', value: Array.from(value) };
      if (value instanceof ArrayBuffer) return { type: 'bytes', value: Array.from(new Uint8Array(value)) };
      if (isTypedValue(value)) return { type: value.type, value: value.value };
      break;
    default:
      break;
  }
  throw refuse(
    `Property \`${key}\` holds ${describe(value)}, which has no typed form ` +
      '(use a string, a boolean, a finite number, a Buffer or Uint8Array, or a { type, value } object)',
  );
}

// { name: 'main', lines: 42, ratio: 0.5, ok: true, blob: Buffer } to typed values: whole numbers
// from -2147483648 to 4294967295 become "int", other finite numbers "float", strings "string",
// booleans "bool", Buffers, Uint8Arrays and ArrayBuffers "bytes"; an object that already is a
// { type, value } is kept. Keys holding undefined are left out.
function toProperties(values) {
  if (values === null || typeof values !== 'object' || Array.isArray(values)) {
    throw refuse(`toProperties expects a plain object of property values, got ${describe(values)}`);
  }
  const properties = {};
  for (const key of Object.keys(values)) {
    const value = values[key];
    if (value === undefined) continue;
    properties[key] = typedValue(key, value);
  }
  return properties;
}

// Typed values (a node's or an edge's `properties`) to plain ones: "bytes" becomes a Buffer, a
// float stored as NaN or an infinity (read back as null) stays null.
function fromProperties(properties) {
  if (properties === null || typeof properties !== 'object' || Array.isArray(properties)) {
    throw refuse(`fromProperties expects an object of { type, value } property values, got ${describe(properties)}`);
  }
  const values = {};
  for (const key of Object.keys(properties)) {
    const item = properties[key];
    if (item === undefined) continue;
    if (item === null || typeof item !== 'object' || !TYPE_NAMES.has(item.type)) {
      throw refuse(`Property \`${key}\` is not a { type, value } property value`);
    }
    values[key] = item.type === 'bytes' ? Buffer.from(item.value) : item.value;
  }
  return values;
}

module.exports = { toProperties, fromProperties };
