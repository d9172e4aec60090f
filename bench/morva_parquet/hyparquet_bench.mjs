// The peer's side of morva_parquet_bench: the same rows written by hyparquet-writer and read by
// hyparquet (with hyparquet-compressors), one row group, no statistics, byte arrays in the
// given encoding. hyparquet-writer compresses only with snappy, so the other codecs are left out.
//
//   PARQUET_PEERS=tests/peers node hyparquet_bench.mjs [rows]
import { pathToFileURL } from 'node:url'

const modules = process.env.PARQUET_PEERS + '/node_modules/'
const load = path => import(pathToFileURL(modules + path).href)
const { parquetReadObjects } = await load('hyparquet/src/node.js')
const { compressors } = await load('hyparquet-compressors/src/index.js')
const { parquetWriteBuffer } = await load('hyparquet-writer/src/node.js')

const n = Number(process.argv[2] || 1000000)
const enc8 = new TextEncoder()
const cols = { id: [], n32: [], score: [], f: [], ok: [], name: [], note: [], blob: [] }
for (let i = 0; i < n; i++) {
  cols.id.push(BigInt(i))
  cols.n32.push(((i * 7) % 100000) - 50000)
  cols.score.push(i * 0.25)
  cols.f.push((i % 1000) * 0.5)
  cols.ok.push(i % 2 === 0)
  cols.name.push('user' + (i % 100000))
  cols.note.push(i % 3 ? 'note ' + (i % 1000) : null)
  cols.blob.push(enc8.encode('b' + (i % 997)))
}
console.log('codec        byte arrays              enc rows/s   size MB   dec rows/s')
for (const enc of ['DELTA_LENGTH_BYTE_ARRAY', 'PLAIN']) {
  for (const codec of ['UNCOMPRESSED', 'SNAPPY']) {
    const columnData = [
      { name: 'blob', data: cols.blob, type: 'BYTE_ARRAY', encoding: enc },
      { name: 'f', data: cols.f, type: 'FLOAT', encoding: 'PLAIN' },
      { name: 'id', data: cols.id, type: 'INT64', encoding: 'PLAIN' },
      { name: 'n32', data: cols.n32, type: 'INT32', encoding: 'PLAIN' },
      { name: 'name', data: cols.name, type: 'STRING', encoding: enc },
      { name: 'note', data: cols.note, type: 'STRING', encoding: enc },
      { name: 'ok', data: cols.ok, type: 'BOOLEAN', encoding: 'PLAIN' },
      { name: 'score', data: cols.score, type: 'DOUBLE', encoding: 'PLAIN' },
    ]
    const t0 = performance.now()
    const buf = parquetWriteBuffer({ columnData, codec, statistics: false, rowGroupSize: n })
    const t1 = performance.now()
    const rows = await parquetReadObjects({ file: buf, compressors, utf8: true })
    const t2 = performance.now()
    if (rows.length !== n) throw new Error('row count')
    console.log(codec.padEnd(13) + enc.padEnd(25) + String(Math.round(n / ((t1 - t0) / 1000))).padStart(10) +
      (buf.byteLength / 1e6).toFixed(2).padStart(10) + String(Math.round(n / ((t2 - t1) / 1000))).padStart(13))
  }
}
