// eslint-disable-next-line no-unused-vars
export default async function (ctx) {}
