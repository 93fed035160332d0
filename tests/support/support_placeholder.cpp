namespace tavrel::test {}
