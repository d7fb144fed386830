'use strict';
// docs/api.md documents every method of every class and every export.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { tandrel } = require('./helpers');

const api = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'docs', 'api.md'), 'utf8');
const methodsOf = (cls) => Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');

test('api.md names every method and export', () => {
  const expected = [
    ...methodsOf(tandrel.TandrelDB).map((n) => [`db.${n}(`, n]),
    ...methodsOf(tandrel.TandrelTransaction).map((n) => [`tx.${n}`, n]),
    ...methodsOf(tandrel.QueryBuilder).map((n) => [`${n}(`, n]),
    ...Object.keys(tandrel).filter((n) => typeof tandrel[n] === 'function' && !/^[A-Z]/.test(n)).map((n) => [`### ${n}(`, n]),
  ];
  assert.deepEqual(expected.filter(([text]) => !api.includes(text)).map(([, name]) => name), []);
});
