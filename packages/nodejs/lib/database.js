'use strict';
// What TandrelDB gains in JavaScript: `transaction(fn)` and disposal through `using`.

function isThenable(value) {
  return value !== null && (typeof value === 'object' || typeof value === 'function') && typeof value.then === 'function';
}

// Runs fn(tx) in a transaction of this database: commits when fn returns and gives back its
// result; rolls back and rethrows when fn throws (or when the commit fails). fn must be
// synchronous: work that a promise finishes later would land outside the transaction.
function transaction(fn) {
  if (typeof fn !== 'function') {
    const error = new TypeError('transaction() expects a function, called with the transaction');
    error.code = 'InvalidArg';
    throw error;
  }
  const tx = this.beginTransaction();
  let result;
  try {
    result = fn(tx);
    if (isThenable(result)) {
      const error = new TypeError('The transaction() function must not return a promise: the transaction ends when it returns');
      error.code = 'InvalidArg';
      throw error;
    }
    tx.commit();
  } catch (error) {
    rollBackQuietly(tx);
    throw error;
  }
  return result;
}

// The failure that ended the transaction is the one to report; a rollback after it that fails
// too (the database was closed, fn ended the transaction itself) adds nothing the caller can act on.
function rollBackQuietly(tx) {
  try {
    tx.rollback();
  } catch {
    // see above
  }
}

function install(TandrelDB) {
  const methods = {
    transaction,
    [Symbol.dispose]() {
      this.close();
    },
  };
  for (const key of Reflect.ownKeys(methods)) {
    Object.defineProperty(TandrelDB.prototype, key, {
      value: methods[key],
      writable: true,
      enumerable: typeof key === 'string',
      configurable: true,
    });
  }
}

module.exports = { install };
