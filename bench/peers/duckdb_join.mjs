// Natural join of CSV tables with DuckDB, the result written as CSV.
// Usage: node duckdb_join.mjs THREADS OUT.csv A.csv B.csv [C.csv ...]
// THREADS is a number, or "default" for DuckDB's own choice. DuckDB refuses
// a natural join without a common column, so that case is a cross join.
import { readFileSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';

function columns(csv) {
  const head = readFileSync(csv, 'utf8').slice(0, 4096);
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
