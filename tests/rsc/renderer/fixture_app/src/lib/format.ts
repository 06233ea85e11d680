export function formatPrice(amount: number): string {
  return "$" + amount.toFixed(2);
}

export function formatTitle<T extends string>(text: T): string {
  return text.toUpperCase();
}
