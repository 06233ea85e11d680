// Plain TypeScript helpers shared by the server components.
export function greeting(name: string): string {
  return `Hello, ${name}!`;
}

export function formatTime(date: Date): string {
  return date.toISOString().replace("T", " ").slice(0, 19) + " UTC";
}

export const SITE_NAME = "Kelp example";
