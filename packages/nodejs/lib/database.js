'use strict';
// What TandrelDB gains in JavaScript: `transaction(fn)` and disposal through `using`.

function isThenable(value) {
  return value !== null && (typeof value === 'object' || typeof value === 'function') && typeof value.then === 'function';
}

function invalid(message) {
  const error = new TypeError(message);
  error.code = 'InvalidArg';
  return error;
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
  // Taken from the prototype once, so that a receiver that is not a database is refused by the
  // add-on's own check, as a native method refuses it.
  const { beginTransaction, close } = TandrelDB.prototype;

  // Runs fn(tx) in a transaction of this database: commits when fn returns and gives back its
  // result; rolls back and rethrows when fn throws (or when the commit fails). fn must be
  // synchronous: work that a promise finishes later would land outside the transaction.
  function transaction(fn) {
    // The receiver and a closed database are refused before the argument, as native methods do.
    const tx = beginTransaction.call(this);
    let result;
    try {
      if (typeof fn !== 'function') throw invalid('transaction() expects a function, called with the transaction');
      result = fn(tx);
      if (isThenable(result)) {
        throw invalid('The transaction() function must not return a promise: the transaction ends when it returns');
      }
      tx.commit();
    } catch (error) {
      rollBackQuietly(tx);
      throw error;
    }
    return result;
  }

  const methods = {
    transaction,
    [Symbol.dispose]() {
      close.call(this);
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
