// Natural join of CSV tables with DuckDB, the result written as CSV.
// Usage: node duckdb_join.mjs THREADS OUT.csv A.csv B.csv [C.csv ...]
// THREADS is a number, or "default" for DuckDB's own choice. DuckDB refuses
// a natural join without a common column, so that case is a cross join.
import { closeSync, openSync, readSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';

// The column names on the header line of `csv`, read from its first 4096
// bytes alone: a file of a GB or more does not fit in one string.
function columns(csv) {
  const fd = openSync(csv, 'r');
  const buffer = Buffer.alloc(4096);
  const n = readSync(fd, buffer, 0, buffer.length, 0);
  closeSync(fd);
  const head = buffer.toString('utf8', 0, n);
  return head.slice(0, head.indexOf('\n')).split(',');
}

const [threads, out, ...tables] = process.argv.slice(2);
const seen = new Set(columns(tables[0]));
let from = `read_csv('${tables[0]}') AS t0`;
tables.slice(1).forEach((t, i) => {
  const names = columns(t);
  const join = names.some((n) => seen.has(n)) ? 'NATURAL JOIN' : 'CROSS JOIN';
  names.forEach((n) => seen.add(n));
  from += ` ${join} read_csv('${t}') AS t${i + 1}`;
});

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
if (threads !== 'default') await connection.run(`SET threads = ${threads}`);
await connection.run(`COPY (SELECT * FROM ${from}) TO '${out}' (HEADER)`);
